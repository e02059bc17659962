// Inputs that block or reach where they should not: a FIFO nobody writes to must never take
// the process down when its decoder is stopped, and a remote playlist never reaches local files.

#include "tests/support/Draining.h"
#include "tests/support/LocalHttpServer.h"
#include "tests/support/MediaMaker.h"

#include "streaming/DashStreamDecoder.h"
#include "streaming/FFmpegAudioInput.h"
#include "streaming/StreamDecoder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace halvarin::test;

namespace
{
    /** Opens the FIFO for writing without blocking: only possible while a reader has it open
        or is opening it (else ENXIO). Writes data when given, then closes. */
    bool openAsWriter (const juce::File& fifo, const juce::MemoryBlock* data = nullptr)
    {
        const int fd = ::open (fifo.getFullPathName().toRawUTF8(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return false;

        if (data != nullptr)
        {
            ::fcntl (fd, F_SETFL, 0);   // the rest in blocking writes; the reader decodes as it comes
            auto* bytes = static_cast<const char*> (data->getData());
            size_t remaining = data->getSize();
            while (remaining > 0)
            {
                const auto n = ::write (fd, bytes, remaining);
                if (n <= 0)
                    break;
                bytes += n;
                remaining -= (size_t) n;
            }
        }
        ::close (fd);
        return true;
    }

    uint32_t elapsedSince (uint32_t start) { return juce::Time::getMillisecondCounter() - start; }

    /** Threads of this process waiting inside the open of a FIFO for a writer, told by their
        wait channel (or, where the kernel hides it, by an open call that is asleep). */
    int threadsWaitingInAFifoOpen()
    {
        int waiting = 0;
        for (const auto& task : juce::RangedDirectoryIterator (juce::File ("/proc/self/task"), false, "*", juce::File::findDirectories))
        {
            const auto folder = task.getFile();
            const auto channel = folder.getChildFile ("wchan").loadFileAsString().trim();
            const auto call = folder.getChildFile ("syscall").loadFileAsString().upToFirstOccurrenceOf (" ", false, false);
            const auto state = folder.getChildFile ("stat").loadFileAsString().fromLastOccurrenceOf (")", false, false).trim().substring (0, 1);
            if (channel == "wait_for_partner"
                 || ((channel.isEmpty() || channel == "0") && state == "S" && call == juce::String (SYS_openat)))
                ++waiting;
        }
        return waiting;
    }

    /** In a child process: stop, URL change and destruction of decoders blocked in opening a
        FIFO each return within the wait; the handed-off threads, released later with real
        audio into the FIFO after their analyzer is gone, end without touching it. Exits 0 when
        all held. fifoUrl names the FIFO as the decoder's kind of input. */
    [[noreturn]] void stopsOfABlockedInput (const std::function<std::unique_ptr<Decoder>()>& makeDecoder, int stopWaitMs,
                                            const juce::File& fifo, const std::string& fifoUrl,
                                            const std::string& playable, uint64_t playableFrames, const juce::File& wav)
    {
        const auto check = [] (bool condition, int code) { if (! condition) std::_Exit (code); };
        ::signal (SIGPIPE, SIG_IGN);   // readers that are done close their end while we write
        const auto margin = (uint32_t) stopWaitMs + 700;

        auto analyzer = std::make_unique<LoudnessAnalyzer>();
        uint32_t start = 0;

        // Each open is seen blocked before it is stopped: one more thread waits on the FIFO.
        const auto openAndWaitForTheBlock = [&] (Decoder& decoder)
        {
            const auto before = threadsWaitingInAFifoOpen();
            decoder.openAsync (fifoUrl);
            check (waitUntil ([&] { return threadsWaitingInAFifoOpen() > before; }, 10000, 5), 19);
        };
        {
            const auto owned = makeDecoder();
            auto& decoder = *owned;
            decoder.setAnalyzer (analyzer.get());

            // Stop.
            openAndWaitForTheBlock (decoder);
            start = juce::Time::getMillisecondCounter();
            check (! decoder.stopDecoding(), 10);   // handed off: still inside the open
            check (elapsedSince (start) < margin, 11);
            check (decoder.getState() == DecoderState::Stopped, 12);

            // URL change: from the FIFO to a playable input, which then plays.
            openAndWaitForTheBlock (decoder);
            start = juce::Time::getMillisecondCounter();
            decoder.openAsync (playable);
            check (elapsedSince (start) < margin, 13);
            const auto frames = drainUntil (*analyzer, [&] { return ! decoder.isThreadRunning(); }, 30000);
            check (frames == playableFrames, 14);

            // Destruction.
            openAndWaitForTheBlock (decoder);
            start = juce::Time::getMillisecondCounter();
        }
        check (elapsedSince (start) < margin, 18);
        analyzer.reset();
        check (DecoderWorker::getLiveThreadCount() == 3, 15);

        // Released now, with audio to decode: nothing may reach the destroyed analyzer.
        juce::MemoryBlock audio;
        check (wav.loadFileAsData (audio), 16);
        for (int attempt = 0; attempt < 200 && DecoderWorker::getLiveThreadCount() > 0; ++attempt)
        {
            openAsWriter (fifo, &audio);
            juce::Thread::sleep (20);
        }
        check (waitUntil ([] { return DecoderWorker::getLiveThreadCount() == 0; }, 10000), 17);
        std::_Exit (0);
    }

    class SafetyTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            GTEST_FLAG_SET (death_test_style, "threadsafe");
            ASSERT_EQ (::mkfifo (fifo.getFullPathName().toRawUTF8(), 0600), 0);
            ASSERT_TRUE (makeMedia (wav, tone (2.0), { "-c:a", "pcm_s16le" }));
        }

        TempDir dir { "safety" };
        juce::File fifo = dir / "audio.ts";   // a media name: only the protocol rule keeps it out
        juce::File wav = dir / "tone.wav";
        static constexpr uint64_t wavFrames = 2 * 48000;
    };
}

// Before, the wait's end killed the thread and the process died with SIGABRT.
TEST_F (SafetyTest, AStreamDecoderBlockedOnAFifoStopsWithoutTakingTheProcessDown)
{
    EXPECT_EXIT (stopsOfABlockedInput ([] { return std::make_unique<StreamDecoder>(); }, StreamDecoder::stopWaitMs,
                                       fifo, fifo.getFullPathName().toStdString(), wav.getFullPathName().toStdString(), wavFrames, wav),
                 ::testing::ExitedWithCode (0), "");
}

TEST_F (SafetyTest, ADashDecoderBlockedOnAFifoManifestStopsWithoutTakingTheProcessDown)
{
    const auto manifest = dir / "manifest";
    ASSERT_TRUE (makeStaticDash (manifest, 2.0, 1.0, false));
    const auto playable = "file://" + manifest.getChildFile ("manifest.mpd").getFullPathName().toStdString();
    // ffmpeg's reading of this template presentation also fetches the segment past its duration,
    // which the manifest does not list: the encoder's last AAC frame, which the decoder leaves out.
    Reference reference;
    ASSERT_TRUE (measureWithFfmpeg (manifest.getChildFile ("manifest.mpd").getFullPathName(), reference));
    const auto playableFrames = reference.frames - 1024;
    // The FIFO as the DASH decoder takes local input: a file: URL.
    EXPECT_EXIT (stopsOfABlockedInput ([] { return std::make_unique<DashStreamDecoder>(); }, DashStreamDecoder::stopWaitMs,
                                       fifo, "file://" + fifo.getFullPathName().toStdString(), playable, playableFrames, wav),
                 ::testing::ExitedWithCode (0), "");
}

// A playlist served over HTTP that names a local FIFO: the FIFO is never opened (a reader
// would make a non-blocking writer's open succeed) and the decoder ends in a failure text.
// What the user typed as a local name still plays, as a path and as a file: URL.
TEST_F (SafetyTest, ARemotePlaylistNeverReachesLocalFiles)
{
    LocalHttpServer server (dir.getFile());
    server.setBody ("list.m3u8", "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-PLAYLIST-TYPE:VOD\n"
                                 "#EXTINF:2.0,\nfile://" + fifo.getFullPathName() + "\n#EXT-X-ENDLIST\n");

    LoudnessAnalyzer analyzer;
    StreamDecoder decoder;
    decoder.setAnalyzer (&analyzer);
    decoder.openAsync (server.url ("list.m3u8").toStdString());

    bool readerAppeared = false;
    const bool ended = waitUntil ([&]
    {
        readerAppeared = readerAppeared || openAsWriter (fifo);
        return ! decoder.isThreadRunning();
    }, 20000);

    EXPECT_TRUE (ended);
    EXPECT_FALSE (readerAppeared);
    EXPECT_EQ (decoder.getState(), DecoderState::Error);
    EXPECT_TRUE (decoder.getStatusText().startsWith ("Open failed") || decoder.getStatusText().startsWith ("No "))
        << decoder.getStatusText();
    EXPECT_EQ (analyzer.getDroppedFrameCount(), 0u);
    decoder.stopDecoding();

    for (const auto& typed : { wav.getFullPathName(), "file://" + wav.getFullPathName() })
    {
        SCOPED_TRACE (typed);
        LoudnessAnalyzer local;
        StreamDecoder player;
        player.setAnalyzer (&local);
        player.openAsync (typed.toStdString());
        EXPECT_EQ (drainUntil (local, [&] { return ! player.isThreadRunning(); }, 20000), wavFrames);
        EXPECT_EQ (player.getStatusText(), "Stream ended");
    }
}

TEST (NetworkUrlTest, OnlyPathsAndFileUrlsAreLocal)
{
    struct Case { const char* url; bool network; };
    const Case cases[] = {
        { "/tmp/a.wav", false }, { "a.wav", false }, { "./odd:name.wav", false }, { "file:///tmp/a.wav", false },
        { "FILE:/tmp/a.wav", false }, { "http://host/a.m3u8", true }, { "HTTPS://host/a", true },
        { "tcp://127.0.0.1:9", true }, { "pipe:0", true }, { "c:", true },
    };
    for (const auto& c : cases)
        EXPECT_EQ (isNetworkUrl (c.url), c.network) << c.url;
}
