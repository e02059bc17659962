#include "StreamDecoderTestSupport.h"

#include "streaming/FFmpegLoader.h"
#include "streaming/StreamDecoder.h"

#include <gtest/gtest.h>

#include <memory>

using namespace halvarin::test;

namespace
{
    juce::String stereoTone (double seconds)
    {
        return "aevalsrc=" + toneExpression + "|" + toneExpression + ":s=48000:d=" + juce::String (seconds);
    }

    class StreamDecoderConcurrencyTest : public ::testing::Test
    {
    protected:
        static void SetUpTestSuite() { ASSERT_TRUE (FFmpegLoader::tryLoad()); }

        juce::File makeStream (const juce::String& name, double seconds)
        {
            const auto file = dir / name;
            EXPECT_TRUE (ffmpeg ({ "-f", "lavfi", "-i", stereoTone (seconds), "-c:a", "aac", "-b:a", "128k",
                                   "-f", "mpegts", file.getFullPathName() }));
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
            EXPECT_FALSE (decoder.isRunning());
            EXPECT_EQ (decoder.getState(), DecoderState::Stopped);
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
        FlakyHttpServer::Mode modeAtOpen;
        FlakyHttpServer::Mode modeAfterStart;
        int msBeforeStop;
    };
    const Phase phases[] = {
        { "connecting to a silent server",   false, FlakyHttpServer::Mode::hold,  FlakyHttpServer::Mode::hold,  300 },
        { "decoding",                        false, FlakyHttpServer::Mode::serve, FlakyHttpServer::Mode::serve, 1000 },
        { "blocked in a read",               true,  FlakyHttpServer::Mode::serve, FlakyHttpServer::Mode::hold,  1200 },
        { "between read retries",            true,  FlakyHttpServer::Mode::serve, FlakyHttpServer::Mode::hold,  3500 },
        { "in FFmpeg's reconnection",        false, FlakyHttpServer::Mode::serve, FlakyHttpServer::Mode::drop,  2500 },
    };

    for (const auto& phase : phases)
    {
        SCOPED_TRACE (phase.name);
        FlakyHttpServer server (dir.getFile());
        server.setRawTcp (phase.rawTcp);
        server.setPacing (fileSize / 60 * 4);
        server.setMode (phase.modeAtOpen);

        StreamDecoder decoder;
        decoder.setAnalyzer (&analyzer);
        decoder.openAsync (phase.rawTcp ? "tcp://127.0.0.1:" + std::to_string (server.getPort())
                                        : server.url ("stream").toStdString());

        if (phase.modeAtOpen == FlakyHttpServer::Mode::serve)
            ASSERT_TRUE (waitFor ([&] { drainUntil (analyzer, [] { return true; }, 20);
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
    ASSERT_TRUE (waitFor ([&] { drainUntil (analyzer, [] { return true; }, 20);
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
    EXPECT_TRUE (waitFor ([&] {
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
