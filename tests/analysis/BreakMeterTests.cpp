#include "analysis/LoudnessAnalyzer.h"
#include "analysis/TargetVerdict.h"
#include "analysis/WeightedState.h"

#include <ebur128.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace
{
    constexpr uint32_t rate = 48000;
    constexpr uint32_t channels = 2;
    constexpr double noValue = LoudnessReadings::noValue;

    /** Stereo audio whose level steps every `stepSeconds` through `levels` (dBFS peak), a
        997 Hz sine whose phase runs on across the steps. */
    std::vector<float> stepped (std::initializer_list<double> levels, double stepSeconds, uint64_t& phaseFrame)
    {
        std::vector<float> out;
        const auto stepFrames = (uint64_t) (stepSeconds * rate);
        for (const auto level : levels)
        {
            const auto gain = std::pow (10.0, level / 20.0);
            for (uint64_t i = 0; i < stepFrames; ++i, ++phaseFrame)
            {
                const auto v = (float) (gain * std::sin (2.0 * juce::MathConstants<double>::pi * 997.0 * (double) phaseFrame / rate));
                out.push_back (v);
                out.push_back (v);
            }
        }
        return out;
    }

    /** What a fresh libebur128 state (in the histogram mode the meter runs) reads of a cut: integrated, and the maxima of momentary and
        short-term read every 100 ms of it (the last part too), as a meter run on the cut alone. */
    struct Reference { double integrated = noValue, maxMomentary = noValue, maxShortTerm = noValue; };

    Reference measureCut (const float* interleaved, uint64_t frames)
    {
        auto* state = createWeightedState (rate, channels, EBUR128_MODE_S | EBUR128_MODE_I | EBUR128_MODE_HISTOGRAM);
        Reference r;
        const auto raise = [&] (int (*query) (ebur128_state*, double*), double& maximum)
        {
            double v = 0.0;
            if (query (state, &v) == EBUR128_SUCCESS && std::isfinite (v))
                maximum = std::max (maximum, v);
        };
        for (uint64_t done = 0; done < frames;)
        {
            const auto run = std::min<uint64_t> (rate / 10, frames - done);
            ebur128_add_frames_float (state, interleaved + done * channels, run);
            done += run;
            raise (ebur128_loudness_momentary, r.maxMomentary);
            raise (ebur128_loudness_shortterm, r.maxShortTerm);
        }
        ebur128_loudness_global (state, &r.integrated);
        ebur128_destroy (&state);
        return r;
    }

    /** Feeds audio through the ring in uneven blocks, marks placed before the frames they name,
        and drains it in other uneven runs, as a decoder and the metering clock do. */
    struct MarkAt { uint64_t frame; BreakMark mark; };

    void feed (LoudnessAnalyzer& analyzer, const std::vector<float>& audio, std::vector<MarkAt> marks, uint64_t pushBlock = 1009,
               uint64_t drainBlock = 777)
    {
        const auto total = audio.size() / channels;
        uint64_t pushed = 0;
        size_t nextMark = 0;
        while (pushed < total || analyzer.getFifoFrameCount() > 0)
        {
            for (int i = 0; i < 8 && pushed < total; ++i)
            {
                for (; nextMark < marks.size() && marks[nextMark].frame == pushed; ++nextMark)
                    analyzer.markBreak (marks[nextMark].mark);
                auto block = std::min (pushBlock, total - pushed);
                if (nextMark < marks.size())
                    block = std::min (block, marks[nextMark].frame - pushed);
                if (block > analyzer.getFreeFrameCount())
                    break;
                analyzer.pushSamples (audio.data() + pushed * channels, block);
                pushed += block;
            }
            analyzer.drainAndProcess (drainBlock);
        }
        for (; nextMark < marks.size(); ++nextMark)
            analyzer.markBreak (marks[nextMark].mark);
        analyzer.drainAndProcess (drainBlock);
    }

    BreakMark startMark (double planned = 0.0, int64_t date = BreakMark::noDate)
    {
        return { BreakMark::Kind::start, planned, date };
    }
    const BreakMark endMark { BreakMark::Kind::end };
}

TEST (BreakMeter, ABreakAndItsProgrammesReadWhatEachCutReadsAlone)
{
    // A programme, a louder break that starts and ends between any two blocks or steps, and the
    // programme after it; every part changes level so lost or doubled audio would show.
    uint64_t phase = 0;
    auto audio = stepped ({ -27.0, -21.0, -25.0 }, 4.0, phase);
    const auto breakStart = audio.size() / channels + 37;
    // The break ends quieter than the programme that follows: the few frames either side of a
    // cut that the true-peak interpolator reads together are not what is checked here.
    const auto part2 = stepped ({ -17.0, -14.0, -30.0 }, 2.5, phase);
    audio.insert (audio.end(), part2.begin(), part2.end());
    const auto breakEnd = audio.size() / channels + 37 + 4801;
    const auto part3 = stepped ({ -22.0, -28.0 }, 5.0, phase);
    audio.insert (audio.end(), part3.begin(), part3.end());
    const auto total = audio.size() / channels;

    for (const auto [pushBlock, drainBlock] : { std::pair<uint64_t, uint64_t> { 1009, 777 }, { 4800, 48000 }, { 1, 4096 } })
    {
        SCOPED_TRACE (testing::Message() << "push " << pushBlock << ", drain " << drainBlock);
        LoudnessAnalyzer analyzer;
        ASSERT_TRUE (analyzer.init (rate, channels));
        feed (analyzer, audio, { { breakStart, startMark (30.0, 1766052000123) }, { breakEnd, endMark } }, pushBlock, drainBlock);

        const auto& breaks = analyzer.getBreaks();
        ASSERT_EQ (breaks.getBreakCount(), 1u);
        EXPECT_FALSE (breaks.isInBreak());

        BreakReport report;
        ASSERT_TRUE (breaks.readBreak (1, report));
        const auto before = measureCut (audio.data(), breakStart);
        const auto during = measureCut (audio.data() + breakStart * channels, breakEnd - breakStart);
        const auto after = measureCut (audio.data() + breakEnd * channels, total - breakEnd);

        EXPECT_DOUBLE_EQ (report.startSeconds, (double) breakStart / rate);
        EXPECT_DOUBLE_EQ (report.durationSeconds, (double) (breakEnd - breakStart) / rate);
        EXPECT_EQ (report.startDateMs, 1766052000123);
        EXPECT_NEAR (report.integratedLufs, during.integrated, 1e-9);
        EXPECT_NEAR (report.maxMomentaryLufs, during.maxMomentary, 1e-9);
        EXPECT_NEAR (report.maxShortTermLufs, during.maxShortTerm, 1e-9);
        EXPECT_NEAR (report.programmeIntegratedLufs, before.integrated, 1e-9);
        EXPECT_NEAR (report.deltaLu(), during.integrated - before.integrated, 1e-9);
        EXPECT_NEAR (report.truePeakDbtp, -14.0, 0.05);

        // The programme now runs from the end of the break; its verdict is taken over that alone.
        const auto programme = ProgrammeReadings::current (analyzer.getReadings(), breaks);
        EXPECT_NEAR (programme.integratedLufs, after.integrated, 1e-9);
        EXPECT_NEAR (programme.maxTruePeakDbtp, -22.0, 0.05);
        EXPECT_NEAR (programme.maxShortTermLufs, after.maxShortTerm, 0.05);
    }
}

TEST (BreakMeter, WhileABreakRunsTheInterruptedProgrammeStands)
{
    uint64_t phase = 0;
    auto audio = stepped ({ -24.0, -22.0 }, 3.0, phase);
    const auto breakStart = audio.size() / channels;
    const auto loud = stepped ({ -10.0 }, 4.0, phase);
    audio.insert (audio.end(), loud.begin(), loud.end());

    LoudnessAnalyzer analyzer;
    ASSERT_TRUE (analyzer.init (rate, channels));
    feed (analyzer, audio, { { breakStart, startMark() } });

    const auto& breaks = analyzer.getBreaks();
    EXPECT_TRUE (breaks.isInBreak());
    EXPECT_EQ (breaks.getBreakCount(), 0u);

    const auto before = measureCut (audio.data(), breakStart);
    const auto programme = ProgrammeReadings::current (analyzer.getReadings(), breaks);
    EXPECT_NEAR (programme.integratedLufs, before.integrated, 1e-9);
    EXPECT_NEAR (programme.maxTruePeakDbtp, -22.0, 0.05);
    EXPECT_GT (analyzer.getReadings().integratedLufs, before.integrated + 3.0);   // the analyzer's own goes on
}

TEST (BreakMeter, MarksOutOfTurnAndBreaksWithoutAnEnd)
{
    // (marks at seconds, audio seconds) -> the breaks measured (start, duration) and whether one still runs.
    struct Case
    {
        const char* what;
        std::vector<std::pair<double, BreakMark>> marks;
        double seconds;
        std::vector<std::pair<double, double>> breaks;
        bool running;
    };
    const Case cases[] = {
        { "an end without a start", { { 1.0, endMark } }, 3.0, {}, false },
        { "a start and its end at one frame (signalled in the past)", { { 1.0, startMark() }, { 1.0, endMark } }, 3.0, {}, false },
        { "a start within a break", { { 1.0, startMark() }, { 2.0, startMark() }, { 3.0, endMark } }, 4.0, { { 1.0, 2.0 } }, false },
        { "two breaks", { { 1.0, startMark() }, { 2.0, endMark }, { 3.0, startMark() }, { 3.5, endMark } }, 4.0,
          { { 1.0, 1.0 }, { 3.0, 0.5 } }, false },
        { "planned, no end", { { 1.0, startMark (1.5) } }, 4.0, { { 1.0, 1.5 } }, false },
        { "planned, its end on the way later", { { 1.0, startMark (1.5) }, { 3.0, endMark } }, 4.0, { { 1.0, 2.0 } }, false },
        { "running", { { 1.0, startMark() } }, 4.0, {}, true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        uint64_t phase = 0;
        const auto audio = stepped ({ -20.0 }, c.seconds, phase);
        std::vector<MarkAt> marks;
        for (const auto& [seconds, mark] : c.marks)
            marks.push_back ({ (uint64_t) (seconds * rate), mark });

        LoudnessAnalyzer analyzer;
        ASSERT_TRUE (analyzer.init (rate, channels));
        // Pushed far ahead of the draining: an end already on its way outlasts a planned duration.
        feed (analyzer, audio, marks, 48000 * 8, 48000);

        const auto& breaks = analyzer.getBreaks();
        ASSERT_EQ (breaks.getBreakCount(), c.breaks.size());
        for (size_t i = 0; i < c.breaks.size(); ++i)
        {
            BreakReport report;
            ASSERT_TRUE (breaks.readBreak (i + 1, report));
            EXPECT_DOUBLE_EQ (report.startSeconds, c.breaks[i].first);
            EXPECT_DOUBLE_EQ (report.durationSeconds, c.breaks[i].second);
        }
        EXPECT_EQ (breaks.isInBreak(), c.running);
    }
}

TEST (BreakMeter, ABreakThatNeverEndsClosesAfterTenMinutes)
{
    LoudnessAnalyzer analyzer;
    ASSERT_TRUE (analyzer.init (rate, 1));
    analyzer.markBreak (startMark());

    const std::vector<float> block (rate, 0.1f);
    for (int second = 0; second < 601; ++second)
    {
        analyzer.pushSamples (block.data(), rate);
        while (analyzer.drainAndProcess (rate) > 0) {}
    }

    BreakReport report;
    ASSERT_TRUE (analyzer.getBreaks().readBreak (1, report));
    EXPECT_DOUBLE_EQ (report.durationSeconds, BreakMeter::longestBreakSeconds);
    EXPECT_FALSE (analyzer.getBreaks().isInBreak());
}

TEST (BreakMeter, AResetDropsTheRunningBreakAndTheLogKeepsItsNumbers)
{
    uint64_t phase = 0;
    const auto audio = stepped ({ -20.0 }, 1.0, phase);
    LoudnessAnalyzer analyzer;
    ASSERT_TRUE (analyzer.init (rate, channels));

    // More breaks than the log holds: the oldest are gone, the newest readable, numbers go on.
    const auto count = BreakMeter::logSize + 3;
    for (uint64_t i = 0; i < count; ++i)
        feed (analyzer, audio, { { 1000, startMark() }, { 2000, endMark } });
    const auto& breaks = analyzer.getBreaks();
    ASSERT_EQ (breaks.getBreakCount(), count);
    BreakReport report;
    EXPECT_FALSE (breaks.readBreak (3, report));
    ASSERT_TRUE (breaks.readBreak (count, report));
    EXPECT_EQ (report.number, count);
    EXPECT_FALSE (breaks.readBreak (count + 1, report));

    feed (analyzer, audio, { { 1000, startMark() } });
    ASSERT_TRUE (breaks.isInBreak());
    analyzer.reset();
    EXPECT_FALSE (breaks.isInBreak());
    feed (analyzer, audio, { { 1000, endMark } });
    EXPECT_EQ (breaks.getBreakCount(), count);

    // After a reset the programme is the analyzer's own again.
    BreakMeter::Programme programme;
    EXPECT_FALSE (breaks.readProgramme (programme));
}
