// Stop, restart and destruction of the DASH decoder racing its own thread: in a manifest
// download, a segment download, the live wait, a refresh against a server that never answers,
// the pause after a failed refresh, and in the middle of decoding.

#include "tests/support/Draining.h"
#include "tests/support/LocalHttpServer.h"
#include "tests/support/MediaMaker.h"
#include "streaming/DashStreamDecoder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>

using namespace halvarin::test;

namespace
{
    using Clock = std::chrono::steady_clock;

    // Well inside the decoder's own 3000 ms stop wait, and far below the 10 s network time-outs
    // that a stop must not sit out.
    constexpr auto promptStop = std::chrono::milliseconds (2000);

    class DashStopTest : public ::testing::Test
    {
    protected:
        // Six seconds of the tone as 2-second segments, made once for the suite.
        static void SetUpTestSuite()
        {
            library = std::make_unique<TempDir> ("dash_library");
            // Only stored here and asserted in SetUp(), so a failed generation fails each test
            // before its body runs.
            libraryMade = makeStaticDash (library->getFile(), 6.0, 2.0, true);
        }

        static void TearDownTestSuite() { library.reset(); }

        void SetUp() override
        {
            ASSERT_TRUE (DashStreamDecoder::isFFmpegAvailable());
            ASSERT_TRUE (libraryMade);
        }

        /** Stops the decoder; checks that it returned promptly with the thread gone. */
        void expectPromptStop (DashStreamDecoder& decoder)
        {
            // Timed on the steady clock, so a change of the system time cannot distort the
            // measured stop.
            const auto started = Clock::now();
            decoder.stopDecoding();
            const auto took = Clock::now() - started;

            EXPECT_LT (took, promptStop) << std::chrono::duration_cast<std::chrono::milliseconds> (took).count() << " ms";
            EXPECT_FALSE (decoder.isThreadRunning());
            EXPECT_EQ (decoder.getState(), DecoderState::Stopped);
            EXPECT_FALSE (decoder.getFacts().failed.load()) << "a stopped run is no failure";
        }

        void start (DashStreamDecoder& decoder, const juce::String& url)
        {
            // The analyzer is set before openAsync(), so it is in place when the decoder's thread
            // starts.
            decoder.setAnalyzer (&analyzer);
            decoder.openAsync (url.toStdString());
        }

        /** Drains until a live decoder has fetched its list's last segment: it fetches only as
            far ahead of what is measured as its backlog. */
        bool reachTheEndOfTheList (LocalHttpServer& server)
        {
            drainUntil (analyzer, [&] { return server.requestCount ("chunk-stream0-00006") >= 1; }, 20000);
            return server.requestCount ("chunk-stream0-00006") >= 1;
        }

        static inline std::unique_ptr<TempDir> library;
        static inline bool libraryMade = false;

        PrivateTemporaryFolder tmp;
        LoudnessAnalyzer analyzer;
    };

    // Builds a live manifest whose names match the files of the static library, for example
    // chunk-stream0-00002.m4s for number 2. No timescale is given, so DASH counts the duration in
    // whole seconds: duration="60" means one-minute segments. Each test picks that value to set
    // how long the live wait lasts.
    juce::String liveManifest (const juce::String& templateAttributes)
    {
        return "<MPD type=\"dynamic\"><Period><AdaptationSet mimeType=\"audio/mp4\"><Representation id=\"0\">"
               "<SegmentTemplate initialization=\"init-stream$RepresentationID$.m4s\" "
               "media=\"chunk-stream$RepresentationID$-$Number%05d$.m4s\" " + templateAttributes + "/>"
               "</Representation></AdaptationSet></Period></MPD>";
    }
}

//==============================================================================
TEST_F (DashStopTest, StopDuringAManifestDownloadThatNeverAnswers)
{
    LocalHttpServer server (library->getFile());
    server.holdPathsContaining ("");

    DashStreamDecoder decoder;
    start (decoder, server.url ("manifest.mpd"));
    // A held request proves that the decoder is inside the download; the sleep after it lets the
    // thread settle into waiting for the reply.
    ASSERT_TRUE (waitUntil ([&] { return server.heldCount() >= 1; }, 10000));
    juce::Thread::sleep (300);

    EXPECT_EQ (decoder.getState(), DecoderState::Connecting);
    EXPECT_EQ (decoder.getStatusText(), "Connecting...");
    expectPromptStop (decoder);
    EXPECT_EQ (decoder.getStatusText(), "Stopped");
}

TEST_F (DashStopTest, StopDuringASegmentDownloadThatNeverAnswers)
{
    LocalHttpServer server (library->getFile());
    // Matches the second media segment only, so the manifest and the first segment are answered
    // normally and the run gets as far as "segment 2/4".
    server.holdPathsContaining ("chunk-stream0-00002");

    DashStreamDecoder decoder;
    start (decoder, server.url ("manifest.mpd"));
    ASSERT_TRUE (waitUntil ([&] { return server.heldCount() >= 1; }, 20000));
    juce::Thread::sleep (300);

    EXPECT_EQ (decoder.getStatusText(), "DASH: segment 2/4");
    expectPromptStop (decoder);
    EXPECT_EQ (decoder.getStatusText(), "Stopped");
}

TEST_F (DashStopTest, StopDuringTheLiveWait)
{
    LocalHttpServer server (library->getFile());
    // One-minute segments: the decoder waits a minute after its six segments.
    server.setBody ("live.mpd", liveManifest ("duration=\"60\""));

    DashStreamDecoder decoder;
    start (decoder, server.url ("live.mpd"));
    ASSERT_TRUE (reachTheEndOfTheList (server));
    juce::Thread::sleep (300);

    const auto started = Clock::now();
    decoder.stopDecoding();
    // A wait step is 100 ms.
    EXPECT_LT (Clock::now() - started, std::chrono::milliseconds (600));
    EXPECT_FALSE (decoder.isThreadRunning());
    EXPECT_EQ (server.requestCount ("live.mpd"), 1);
}

TEST_F (DashStopTest, StopDuringARefreshThatNeverAnswers)
{
    LocalHttpServer server (library->getFile());
    server.setBody ("live.mpd", liveManifest ("duration=\"1\""));

    DashStreamDecoder decoder;
    start (decoder, server.url ("live.mpd"));
    ASSERT_TRUE (reachTheEndOfTheList (server));
    server.holdPathsContaining ("live.mpd");
    ASSERT_TRUE (waitUntil ([&] { return server.heldCount() >= 1; }, 10000));
    juce::Thread::sleep (300);

    expectPromptStop (decoder);
}

TEST_F (DashStopTest, StopDuringThePauseAfterAFailedRefresh)
{
    LocalHttpServer server (library->getFile());
    server.setBody ("live.mpd", liveManifest ("duration=\"1\""));

    DashStreamDecoder decoder;
    start (decoder, server.url ("live.mpd"));
    ASSERT_TRUE (reachTheEndOfTheList (server));
    server.setBody ("live.mpd", "");
    ASSERT_TRUE (waitUntil ([&] { return server.requestCount ("live.mpd") >= 2; }, 10000));
    juce::Thread::sleep (200);

    // The refresh failed: its text shows during the pause, the old list stays.
    EXPECT_EQ (decoder.getStatusText(), "Empty MPD response");
    EXPECT_EQ (decoder.getState(), DecoderState::Decoding);

    const auto started = Clock::now();
    decoder.stopDecoding();
    EXPECT_LT (Clock::now() - started, std::chrono::milliseconds (600));
    EXPECT_FALSE (decoder.isThreadRunning());
    EXPECT_FALSE (decoder.getFacts().failed.load()) << "a failed refresh during a live run is no failure";
}

//==============================================================================
TEST_F (DashStopTest, StopRestartAndDestroyAtRandomMomentsOfDecoding)
{
    LocalHttpServer server (library->getFile());
    // A fixed seed repeats the same delays in each run; only the thread timing varies.
    std::mt19937 random (12345);
    std::uniform_int_distribution<int> delay (0, 150);

    for (int round = 0; round < 12; ++round)
    {
        auto decoder = std::make_unique<DashStreamDecoder>();
        start (*decoder, server.url ("manifest.mpd"));

        // Readers on the message thread's side while the decoder runs.
        const auto until = juce::Time::getMillisecondCounter() + (uint32_t) delay (random);
        // A delay of 0 can skip this loop altogether, so the decoder may be stopped, restarted or
        // destroyed just as its thread starts.
        while (juce::Time::getMillisecondCounter() < until)
        {
            analyzer.drainAndProcess (4800);
            (void) decoder->getStatusText();
            (void) decoder->getSampleRate();
            (void) decoder->getNumChannels();
            (void) decoder->getState();
        }

        // Twelve rounds give each case four turns: rounds 0, 3, 6 and 9 stop, 1, 4, 7 and 10
        // restart, 2, 5, 8 and 11 go straight to destruction.
        switch (round % 3)
        {
            case 0:  expectPromptStop (*decoder); break;
            case 1:  decoder->openAsync (server.url ("manifest.mpd").toStdString());   // restart while running
                     juce::Thread::sleep (delay (random));
                     expectPromptStop (*decoder);
                     break;
            default: break;   // destroyed while running
        }

        const auto started = Clock::now();
        // In the default case the thread may still be running, so the destructor has to end it
        // within the same limit as a stop.
        decoder.reset();
        EXPECT_LT (Clock::now() - started, promptStop);
    }
}

TEST_F (DashStopTest, TwoDecodersRunSideBySide)
{
    LocalHttpServer server (library->getFile());
    // Declared before the decoders, so it is destroyed after them.
    LoudnessAnalyzer second;

    DashStreamDecoder a, b;
    a.setAnalyzer (&analyzer);
    b.setAnalyzer (&second);
    a.openAsync (server.url ("manifest.mpd").toStdString());
    b.openAsync (server.url ("manifest.mpd").toStdString());

    const auto done = [&] { return ! a.isThreadRunning() && ! b.isThreadRunning(); };
    // drainUntil() blocks, so the second analyzer needs a thread of its own for both to be drained
    // at the same time. Both loops go on until both decoders have ended, or for 60 s at most.
    std::thread drainSecond ([&] { drainUntil (second, done, 60000); });
    drainUntil (analyzer, done, 60000);
    // Joined before the readings are taken, so nothing is still processing in the second analyzer,
    // and because destroying a joinable std::thread terminates the program.
    drainSecond.join();

    EXPECT_EQ (a.getStatusText(), "Stopped");
    EXPECT_EQ (b.getStatusText(), "Stopped");
    // Both decoders play the same tone, so each analyzer must land between -23.2 and -22.8 on its
    // own.
    EXPECT_NEAR (analyzer.getReadings().integratedLufs, -23.0, 0.2);
    EXPECT_NEAR (second.getReadings().integratedLufs, -23.0, 0.2);
}
