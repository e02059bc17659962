#include "tests/support/Draining.h"
#include "tests/support/LocalHttpServer.h"
#include "tests/support/MediaMaker.h"

#include "streaming/FFmpegAudioInput.h"
#include "streaming/FFmpegLoader.h"
#include "streaming/StreamDecoder.h"

#include <gtest/gtest.h>

#include <memory>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace halvarin::test;

namespace
{
    class StreamDecoderConcurrencyTest : public ::testing::Test
    {
    protected:
        static void SetUpTestSuite() { ASSERT_TRUE (FFmpegLoader::tryLoad()); }

        juce::File makeStream (const juce::String& name, double seconds)
        {
            const auto file = dir / name;
            EXPECT_TRUE (makeMedia (file, tone (seconds), { "-c:a", "aac", "-b:a", "128k", "-f", "mpegts" }));
            return file;
        }

        /** Stops the decoder and checks that it returned within its wait and left no thread. */
        static void expectPromptStop (StreamDecoder& decoder)
        {
            const auto start = juce::Time::getMillisecondCounter();
            decoder.stopDecoding();
            const auto elapsed = juce::Time::getMillisecondCounter() - start;
            EXPECT_LT (elapsed, (uint32_t) StreamDecoder::stopWaitMs);
            EXPECT_FALSE (decoder.isThreadRunning());
            EXPECT_EQ (decoder.getState(), DecoderState::Stopped);
            EXPECT_FALSE (decoder.getFacts().failed.load()) << "a stop is no failure";
        }

        TempDir dir;
        LoudnessAnalyzer analyzer;
    };
}

// Stops while the decoder blocks in each of its waits: connecting to a server that never
// answers, reading a stream that went silent, between read retries, and inside FFmpeg's own
// reconnection back-off. Each stop returns well within the wait and ends the thread.
TEST_F (StreamDecoderConcurrencyTest, StopReturnsWithinTheWaitInEveryPhase)
{
    const auto stream = makeStream ("stream", 60.0);
    const auto fileSize = (int) stream.getSize();

    struct Phase
    {
        const char* name;
        bool rawTcp;
        LocalHttpServer::Mode modeAtOpen;
        LocalHttpServer::Mode modeAfterStart;
        int msBeforeStop;
    };
    const Phase phases[] = {
        { "connecting to a silent server",   false, LocalHttpServer::Mode::hold,  LocalHttpServer::Mode::hold,  300 },
        { "decoding",                        false, LocalHttpServer::Mode::serve, LocalHttpServer::Mode::serve, 1000 },
        { "blocked in a read",               true,  LocalHttpServer::Mode::serve, LocalHttpServer::Mode::hold,  1200 },
        { "between read retries",            true,  LocalHttpServer::Mode::serve, LocalHttpServer::Mode::hold,  3500 },
        { "in FFmpeg's reconnection",        false, LocalHttpServer::Mode::serve, LocalHttpServer::Mode::drop,  2500 },
    };

    for (const auto& phase : phases)
    {
        SCOPED_TRACE (phase.name);
        LocalHttpServer server (dir.getFile());
        server.setRawTcp (phase.rawTcp);
        server.setPacing (fileSize / 60 * 4);
        server.setMode (phase.modeAtOpen);

        StreamDecoder decoder;
        decoder.setAnalyzer (&analyzer);
        decoder.openAsync (phase.rawTcp ? "tcp://127.0.0.1:" + std::to_string (server.getPort())
                                        : server.url ("stream").toStdString());

        if (phase.modeAtOpen == LocalHttpServer::Mode::serve)
            ASSERT_TRUE (waitUntil ([&] { drainUntil (analyzer, [] { return true; }, 20);
                                        return decoder.getState() == DecoderState::Decoding; }, 10000));
        server.setMode (phase.modeAfterStart);
        drainUntil (analyzer, [] { return false; }, phase.msBeforeStop);
        EXPECT_TRUE (decoder.isThreadRunning());

        expectPromptStop (decoder);
    }
}

// Destroying a decoder that is still decoding (no stopDecoding first) ends its thread
// before anything it uses goes away; the analyzer it fed outlives it.
TEST_F (StreamDecoderConcurrencyTest, DestroyWhileDecoding)
{
    const auto file = makeStream ("long.ts", 30.0);
    for (int i = 0; i < 5; ++i)
    {
        auto decoder = std::make_unique<StreamDecoder>();
        decoder->setAnalyzer (&analyzer);
        decoder->openAsync (file.getFullPathName().toStdString());
        drainUntil (analyzer, [] { return false; }, 20 * (i + 1));
        decoder.reset();
        drainUntil (analyzer, [] { return true; }, 1000);
    }
}

// openAsync on a running decoder, over and over, while the consumer drains: each call stops
// and releases the previous stream before the next one opens.
TEST_F (StreamDecoderConcurrencyTest, RepeatedReopenWhileDraining)
{
    const auto file = makeStream ("long.ts", 30.0);
    StreamDecoder decoder;
    decoder.setAnalyzer (&analyzer);

    for (int i = 0; i < 10; ++i)
    {
        decoder.openAsync (file.getFullPathName().toStdString());
        drainUntil (analyzer, [] { return false; }, 10 * (i % 4));
    }
    // A local file decodes in a fraction of a second: the last open may already have ended.
    ASSERT_TRUE (waitUntil ([&] { drainUntil (analyzer, [] { return true; }, 20);
                                return decoder.getState() == DecoderState::Decoding
                                    || decoder.getStatusText() == "Stream ended"; }, 10000));
    expectPromptStop (decoder);
    EXPECT_EQ (decoder.getSampleRate(), 48000u);
}

// Two decoders feeding two analyzers at once, stopped in either order.
TEST_F (StreamDecoderConcurrencyTest, IndependentDecodersRunSideBySide)
{
    const auto file = makeStream ("long.ts", 10.0);
    LoudnessAnalyzer second;
    StreamDecoder a, b;
    a.setAnalyzer (&analyzer);
    b.setAnalyzer (&second);
    a.openAsync (file.getFullPathName().toStdString());
    b.openAsync (file.getFullPathName().toStdString());

    uint64_t framesA = 0, framesB = 0;
    EXPECT_TRUE (waitUntil ([&] {
        framesA += drainUntil (analyzer, [] { return true; }, 20);
        framesB += drainUntil (second, [] { return true; }, 20);
        return ! a.isThreadRunning() && ! b.isThreadRunning();
    }, 20000));
    b.stopDecoding();
    a.stopDecoding();
    framesA += drainUntil (analyzer, [] { return true; }, 5000);
    framesB += drainUntil (second, [] { return true; }, 5000);
    EXPECT_EQ (a.getStatusText(), "Stream ended");
    EXPECT_EQ (b.getStatusText(), "Stream ended");
    EXPECT_NEAR ((double) framesA, 10.0 * 48000, 0.1 * 48000);
    EXPECT_NEAR ((double) framesB, 10.0 * 48000, 0.1 * 48000);
}

//==============================================================================
// With the ring full the producer waits for room; a stop ends that wait at once, and nothing
// was dropped on the way.
TEST_F (StreamDecoderConcurrencyTest, StopDuringTheBackPressureWait)
{
    const auto file = dir / "long.wav";
    ASSERT_TRUE (makeMedia (file, tone (30.0), { "-c:a", "pcm_s16le" }));

    StreamDecoder decoder;
    decoder.setAnalyzer (&analyzer);
    decoder.openAsync (file.getFullPathName().toStdString());
    ASSERT_TRUE (waitUntil ([&] { return analyzer.isReady() && analyzer.getFreeFrameCount() < 4096; }, 10000));
    juce::Thread::sleep (100);
    EXPECT_TRUE (decoder.isThreadRunning());   // waiting, not dropping

    const auto start = juce::Time::getMillisecondCounter();
    EXPECT_TRUE (decoder.stopDecoding());
    EXPECT_LT (juce::Time::getMillisecondCounter() - start, 300u);
    EXPECT_EQ (analyzer.getDroppedFrameCount(), 0u);
}

// reset and init on the message thread while the producer waits for room: neither waits for
// the producer, the producer goes on into the ring (kept by reset, emptied by init), and the
// programme after the last init is measured whole.
TEST_F (StreamDecoderConcurrencyTest, ResetAndInitWhileTheProducerWaits)
{
    const auto file = dir / "long.wav";
    ASSERT_TRUE (makeMedia (file, tone (36.0), { "-c:a", "pcm_s16le" }));

    StreamDecoder decoder;
    decoder.setAnalyzer (&analyzer);
    decoder.openAsync (file.getFullPathName().toStdString());
    ASSERT_TRUE (waitUntil ([&] { return analyzer.isReady() && analyzer.getFreeFrameCount() < 4096; }, 10000));

    for (int i = 0; i < 2; ++i)
    {
        const auto start = juce::Time::getMillisecondCounter();
        if (i % 2 == 0)
            analyzer.reset();
        else
            analyzer.init (48000, 2);
        EXPECT_LT (juce::Time::getMillisecondCounter() - start, 500u);
        ASSERT_TRUE (waitUntil ([&] { return analyzer.getFreeFrameCount() < 4096; }, 10000)) << i;
    }

    const auto frames = drainUntil (analyzer, [&] { return ! decoder.isThreadRunning(); }, 30000);
    EXPECT_EQ (decoder.getStatusText(), "Stream ended");
    EXPECT_EQ (analyzer.getDroppedFrameCount(), 0u);
    // The last refill was a full ring; all after it arrives too.
    EXPECT_GE (frames, analyzer.getRingFrameCapacity() - 4096);
    EXPECT_NEAR (analyzer.getReadings().integratedLufs, -23.0, 0.2);
}

// A worker blocked in opening a FIFO is handed off; its analyzer is then destroyed and the
// FIFO fed real audio: the open returns, the worker ends at its first chance on its own and
// never reaches the analyzer.
TEST_F (StreamDecoderConcurrencyTest, AHandedOffWorkerNeverTouchesItsAnalyzerAgain)
{
    const auto fifo = dir / "fifo";
    ASSERT_EQ (::mkfifo (fifo.getFullPathName().toRawUTF8(), 0600), 0);
    const auto wav = dir / "tone.wav";
    ASSERT_TRUE (makeMedia (wav, tone (2.0), { "-c:a", "pcm_s16le" }));
    juce::MemoryBlock audio;
    ASSERT_TRUE (wav.loadFileAsData (audio));

    const int before = DecoderWorker::getLiveThreadCount();
    auto doomed = std::make_unique<LoudnessAnalyzer>();
    StreamDecoder decoder;
    decoder.setAnalyzer (doomed.get());
    decoder.openAsync (fifo.getFullPathName().toStdString());
    juce::Thread::sleep (200);

    EXPECT_FALSE (decoder.stopDecoding (200));
    EXPECT_FALSE (decoder.isThreadRunning());
    doomed.reset();

    // The writer's open succeeds only with the worker's reader waiting in its open.
    const int fd = ::open (fifo.getFullPathName().toRawUTF8(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE (fd, 0);
    ::signal (SIGPIPE, SIG_IGN);
    // The woken worker sees its stop and may close its end before anything is written.
    const auto written = ::write (fd, audio.getData(), audio.getSize());
    EXPECT_TRUE (written > 0 || errno == EPIPE) << "write: " << written << ", errno " << errno;
    ::close (fd);

    EXPECT_TRUE (waitUntil ([&] { return DecoderWorker::getLiveThreadCount() == before; }, 10000));
}
