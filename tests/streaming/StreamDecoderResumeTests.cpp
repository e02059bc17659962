// A decoder run that starts later in a recorded programme (a renewed source resuming where its
// audio stopped) measures exactly what follows that point into the analyzer it is given, and
// what a run finds out about its stream (live, ended, cut short, refused).

#include "tests/support/Draining.h"
#include "tests/support/LocalHttpServer.h"
#include "tests/support/MediaMaker.h"

#include "streaming/FFmpegLoader.h"
#include "streaming/StreamDecoder.h"

#include <gtest/gtest.h>

using namespace halvarin::test;

namespace
{
    constexpr int decodeTimeoutMs = 30000;

    // 24 s whose level steps every 6 s, so audio lost or measured twice moves the integrated value;
    // longer than the analyzer's ring, so a run stopped early has not delivered it all.
    const juce::String steps = "'if(lt(t,6),0.03*sin(2*PI*1000*t),if(lt(t,12),0.2*sin(2*PI*1000*t),"
                               "if(lt(t,18),0.05*sin(2*PI*1000*t),0.12*sin(2*PI*1000*t))))'";

    bool makeProgramme (const juce::File& file, const juce::StringArray& codec)
    {
        return makeMedia (file, tone (24.0, 2, steps), codec);
    }

    /** Decodes url from a start point to its end into analyzer; returns the frames measured. */
    uint64_t decodeFrom (StreamDecoder& decoder, LoudnessAnalyzer& analyzer, const juce::String& url, DecoderStart start)
    {
        decoder.setAnalyzer (&analyzer);
        decoder.openAsync (url.toStdString(), start);
        return drainUntil (analyzer, [&] { return ! decoder.isThreadRunning(); }, decodeTimeoutMs);
    }

    struct ResumeCase
    {
        const char* name;
        const char* file;
        std::vector<const char*> codec;
        uint64_t frameSlack;      // AAC decodes in 1024-frame packets around the seek point
    };

    void PrintTo (const ResumeCase& c, std::ostream* os) { *os << c.name; }

    class StreamDecoderResumeTest : public ::testing::TestWithParam<ResumeCase>
    {
    protected:
        static void SetUpTestSuite() { ASSERT_TRUE (FFmpegLoader::tryLoad()); }
        TempDir dir;
    };
}

// Part of the programme measured by one run, the rest by a second run started where the first
// stopped, both into one analyzer: the same frames and loudness as ffmpeg reading it whole.
TEST_P (StreamDecoderResumeTest, ASecondRunFromWhereTheFirstStoppedMeasuresTheWholeOnce)
{
    const auto& param = GetParam();
    const auto file = dir / param.file;
    juce::StringArray codec;
    for (const auto* argument : param.codec)
        codec.add (argument);
    ASSERT_TRUE (makeProgramme (file, codec));

    Reference whole;
    ASSERT_TRUE (measureWithFfmpeg (file.getFullPathName(), whole));

    // Read as a local file: the test server answers no byte ranges, which seeking needs here
    // (a page's segmented programme seeks by segment, see the registry's tests).
    const auto url = file.getFullPathName();

    // The first run is stopped part-way, its ring not yet drained; whatever it delivered is measured.
    LoudnessAnalyzer analyzer;
    StreamDecoder first;
    first.setAnalyzer (&analyzer);
    first.openAsync (url.toStdString());
    ASSERT_TRUE (waitUntil ([&] { return first.getFacts().framesDelivered.load() > 3 * 48000; }, decodeTimeoutMs));
    first.stopDecoding();
    uint64_t measured = drainUntil (analyzer, [] { return true; }, decodeTimeoutMs);
    const auto delivered = first.getFacts().framesDelivered.load();
    ASSERT_EQ (measured, delivered);
    ASSERT_LT (delivered, whole.frames - 8 * 48000) << "the second run has little left to do";
    EXPECT_FALSE (first.getFacts().live.load());

    // Resumed a little past a decoded frame's boundary (say a run stopped inside a frame): the
    // frames before the point are cut off sample-exactly.
    constexpr uint64_t skipped = 300;
    StreamDecoder second;
    measured += decodeFrom (second, analyzer, url, { true, (double) (delivered + skipped) / 48000.0 });

    EXPECT_TRUE (second.getFacts().reachedEnd.load());
    EXPECT_FALSE (second.getFacts().cutShort.load());
    EXPECT_FALSE (second.getFacts().failed.load());
    EXPECT_EQ (analyzer.getMeasuredFrameCount(), measured) << "the second run started the analyzer afresh";
    EXPECT_NEAR ((double) measured, (double) (whole.frames - skipped), (double) param.frameSlack);
    EXPECT_NEAR (analyzer.getReadings().integratedLufs, whole.integrated, 0.1);
}

INSTANTIATE_TEST_SUITE_P (Containers, StreamDecoderResumeTest, ::testing::Values (
    ResumeCase { "wav", "programme.wav", { "-c:a", "pcm_s16le" }, 0 },
    ResumeCase { "m4a", "programme.m4a", { "-c:a", "aac", "-b:a", "192k" }, 2048 },
    ResumeCase { "flac", "programme.flac", { "-c:a", "flac" }, 0 }),
    [] (const auto& info) { return std::string (info.param.name); });

// What a run tells its source: a stream without a known end is live and cannot start later; a
// refused address is an HTTP failure; a recorded programme ends.
TEST (StreamDecoderFacts, LiveRefusedAndRecordedRuns)
{
    ASSERT_TRUE (FFmpegLoader::tryLoad());
    TempDir dir;
    ASSERT_TRUE (makeProgramme (dir / "radio.aac", { "-c:a", "aac", "-b:a", "128k", "-f", "adts" }));
    ASSERT_TRUE (makeProgramme (dir / "recorded.wav", { "-c:a", "pcm_s16le" }));

    LocalHttpServer radio (dir.getFile()), plain (dir.getFile());
    radio.setPacing (20000);   // a little above its 128 kbit/s: it lasts about its 12 s
    plain.setStatus ("refused.wav", 403);
    ASSERT_TRUE ((dir / "recorded.wav").copyFileTo (dir / "refused.wav"));

    struct Case { const char* name; juce::String url; DecoderStart start; bool live, ended, failed, httpError, startUnreachable; };
    const std::vector<Case> cases {
        { "live",               radio.url ("radio.aac"),    {},            true,  false, false, false, false },
        { "live, started late", radio.url ("radio.aac"),    { true, 2.0 }, true,  false, true,  false, true },
        { "refused",            plain.url ("refused.wav"),  {},            false, false, true,  true,  false },
        { "recorded",           plain.url ("recorded.wav"), {},            false, true,  false, false, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        LoudnessAnalyzer analyzer;
        StreamDecoder decoder;
        decoder.setAnalyzer (&analyzer);
        decoder.openAsync (c.url.toStdString(), c.start);
        // A live run goes on: a second of its audio is enough; the others run to their end.
        drainUntil (analyzer, [&] { return ! decoder.isThreadRunning() || (c.live && analyzer.getMeasuredFrameCount() > 48000); },
                    decodeTimeoutMs);

        const auto& facts = decoder.getFacts();
        EXPECT_EQ (facts.live.load(), c.live);
        EXPECT_EQ (facts.reachedEnd.load(), c.ended);
        EXPECT_EQ (facts.failed.load(), c.failed);
        EXPECT_EQ (facts.httpError.load(), c.httpError);
        EXPECT_EQ (facts.startUnreachable.load(), c.startUnreachable);
        decoder.stopDecoding();
    }
}

// A run that measures on (a reconnect) joins its audio to the last run's, a jump that is no peak
// of the programme: the true peak is the -20 dBFS sine's own (ffmpeg reads -20.0 at any start
// phase), not the ringing of the interpolator across the join.
TEST (StreamDecoderMeasuringOn, TheJoinBetweenRunsIsNoTruePeak)
{
    ASSERT_TRUE (FFmpegLoader::tryLoad());
    TempDir dir;
    const auto quiet = dir / "quiet.wav", loud = dir / "loud.wav";
    ASSERT_TRUE (makeMedia (quiet, tone (1.0, 2, "0.01*sin(2*PI*997*t)"), { "-c:a", "pcm_f32le" }));
    ASSERT_TRUE (makeMedia (loud, tone (1.0, 2, "0.1*cos(2*PI*997*t)"), { "-c:a", "pcm_f32le" }));

    LoudnessAnalyzer analyzer;
    StreamDecoder first, second;
    decodeFrom (first, analyzer, quiet.getFullPathName(), {});
    decodeFrom (second, analyzer, loud.getFullPathName(), { true, 0.0 });
    analyzer.flush();

    EXPECT_EQ (analyzer.getMeasuredFrameCount(), 2u * 48000u) << "the second run measured on";
    EXPECT_NEAR (analyzer.getReadings().truePeakDb, -20.0, 0.1);
}
