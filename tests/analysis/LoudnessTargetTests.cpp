#include "analysis/LoudnessAnalyzer.h"
#include "analysis/LoudnessTarget.h"
#include "analysis/TargetVerdict.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <set>
#include <string>
#include <tuple>

namespace
{
    constexpr double none = LoudnessTarget::noLimit;

    struct ParseCase
    {
        const char* text;
        bool parses;
        double lufs = 0.0, tolerance = 0.0, truePeak = 0.0, shortTerm = none;
        const char* errorHas = "";
    };

    class TargetParsing : public ::testing::TestWithParam<ParseCase> {};
}

TEST_P (TargetParsing, ReadsPresetsAndCustomFormsAndRefusesNonsense)
{
    const auto& c = GetParam();
    std::optional<LoudnessTarget> target;
    juce::String error;

    ASSERT_EQ (LoudnessTargets::parse (c.text, target, error), c.parses) << error;
    if (! c.parses)
    {
        EXPECT_TRUE (error.contains (c.errorHas)) << error;
        EXPECT_TRUE (error.contains (juce::String ("'") + c.text + "'")) << error;
        return;
    }

    ASSERT_TRUE (target.has_value());
    EXPECT_EQ (target->id, c.text);
    EXPECT_DOUBLE_EQ (target->targetLufs, c.lufs);
    EXPECT_DOUBLE_EQ (target->toleranceLu, c.tolerance);
    EXPECT_DOUBLE_EQ (target->maxTruePeakDbtp, c.truePeak);
    EXPECT_EQ (target->maxShortTermLufs, c.shortTerm);
}

INSTANTIATE_TEST_SUITE_P (Cases, TargetParsing, ::testing::Values (
    ParseCase { "ebu-r128", true, -23, 0.5, -1 },
    ParseCase { "ebu-r128-live", true, -23, 1, -1 },
    ParseCase { "ebu-r128-s1", true, -23, 0.5, -1, -18 },
    ParseCase { "atsc-a85", true, -24, 2, -2 },
    ParseCase { "op-59", true, -24, 1, -2 },
    ParseCase { "arib-tr-b32", true, -24, 1, -1 },
    ParseCase { "streaming-14", true, -14, 1, -1 },
    ParseCase { "streaming-16", true, -16, 1, -1 },
    ParseCase { "-16:1:-1", true, -16, 1, -1 },
    ParseCase { "-16", true, -16, 1, -1 },               // tolerance and limit left out
    ParseCase { "-18.5:0.5", true, -18.5, 0.5, -1 },     // limit left out
    ParseCase { "-24:2:-2", true, -24, 2, -2 },
    ParseCase { "EBU-R128", false, 0, 0, 0, none, "preset" },          // ids are exact
    ParseCase { "loud", false, 0, 0, 0, none, "preset" },
    ParseCase { "", false, 0, 0, 0, none, "preset" },
    ParseCase { "-16x", false, 0, 0, 0, none, "not a number" },
    ParseCase { "-1-6", false, 0, 0, 0, none, "not a number" },
    ParseCase { "-16:", false, 0, 0, 0, none, "tolerance" },
    ParseCase { "-16:0", false, 0, 0, 0, none, "above 0" },
    ParseCase { "-16:-1", false, 0, 0, 0, none, "above 0" },
    ParseCase { "-16:one", false, 0, 0, 0, none, "tolerance" },
    ParseCase { "-16:1:x", false, 0, 0, 0, none, "true-peak" },
    ParseCase { "-16:1:-1:0", false, 0, 0, 0, none, "at most" },
    ParseCase { "16", false, 0, 0, 0, none, "from -60 to 0" },        // positive LUFS
    ParseCase { "-90", false, 0, 0, 0, none, "from -60 to 0" },
    ParseCase { "1e3", false, 0, 0, 0, none, "not a number" }),
    [] (const auto& info) { return "case" + std::to_string (info.index); });

TEST (TargetParsing, NoneMeansNoTargetAndClearsOneGiven)
{
    std::optional<LoudnessTarget> target = LoudnessTargets::findPreset ("ebu-r128");
    juce::String error;
    ASSERT_TRUE (LoudnessTargets::parse ("none", target, error));
    EXPECT_FALSE (target.has_value());
}

TEST (TargetPresets, IdsAreUniqueAndFiguresSane)
{
    std::set<std::string> ids;
    for (const auto& preset : LoudnessTargets::presets)
    {
        EXPECT_TRUE (ids.insert (preset.id).second) << preset.id;
        EXPECT_TRUE (juce::String (preset.id).containsOnly ("abcdefghijklmnopqrstuvwxyz0123456789-")) << preset.id;
        EXPECT_GT (preset.toleranceLu, 0.0) << preset.id;
        EXPECT_LT (preset.maxTruePeakDbtp, 0.0) << preset.id;
        EXPECT_GT (preset.maxShortTermLufs, preset.targetLufs) << preset.id;
    }
}

//==============================================================================
namespace
{
    constexpr double noValue = LoudnessReadings::noValue;

    struct VerdictCase
    {
        const char* name;
        const char* target;
        ProgrammeReadings programme;
        TargetVerdict::Band band;
        std::optional<bool> met;
    };

    class Verdicts : public ::testing::TestWithParam<VerdictCase> {};
}

TEST_P (Verdicts, BandAndMetFromTheProgramme)
{
    const auto& c = GetParam();
    std::optional<LoudnessTarget> target;
    juce::String error;
    ASSERT_TRUE (LoudnessTargets::parse (c.target, target, error)) << error;

    const auto verdict = TargetVerdict::judge (*target, c.programme);
    EXPECT_EQ (verdict.band, c.band);
    EXPECT_EQ (verdict.met, c.met);
    EXPECT_EQ (verdict.deviationLu.has_value(), c.programme.integratedLufs != noValue);
}

INSTANTIATE_TEST_SUITE_P (Cases, Verdicts, ::testing::Values (
    VerdictCase { "OnTarget", "ebu-r128", { -23.0, -10.0, -20.0 }, TargetVerdict::Band::within, true },
    VerdictCase { "AtTheToleranceAsShown", "ebu-r128", { -22.5000001, -10.0, -20.0 }, TargetVerdict::Band::within, true },
    VerdictCase { "JustBeyondTheTolerance", "ebu-r128", { -22.4, -10.0, -20.0 }, TargetVerdict::Band::near, false },
    VerdictCase { "WithinTwiceBelow", "ebu-r128", { -24.0, -10.0, -20.0 }, TargetVerdict::Band::near, false },
    VerdictCase { "BeyondTwice", "ebu-r128", { -20.0, -10.0, -20.0 }, TargetVerdict::Band::beyond, false },
    VerdictCase { "TruePeakAtTheLimitIsAllowed", "ebu-r128", { -23.0, -1.0, -20.0 }, TargetVerdict::Band::within, true },
    VerdictCase { "TruePeakOver", "ebu-r128", { -23.0, -0.9, -20.0 }, TargetVerdict::Band::within, false },
    VerdictCase { "ShortTermOverWhereTheTargetHasALimit", "ebu-r128-s1", { -23.0, -10.0, -17.5 }, TargetVerdict::Band::within, false },
    VerdictCase { "ShortTermWithoutALimit", "ebu-r128", { -23.0, -10.0, -17.5 }, TargetVerdict::Band::within, true },
    VerdictCase { "NothingYetIsUndecided", "ebu-r128", { noValue, noValue, noValue }, TargetVerdict::Band::pending, std::nullopt },
    VerdictCase { "AnOverDecidesBeforeIntegrated", "ebu-r128", { noValue, 0.0, noValue }, TargetVerdict::Band::pending, false },
    VerdictCase { "WiderToleranceOfACustomTarget", "-16:2", { -19.5, -10.0, -20.0 }, TargetVerdict::Band::near, false }),
    [] (const auto& info) { return std::string (info.param.name); });

//==============================================================================
// The verdict over a programme, from the real analyzer's readings of stereo 1 kHz sines.
namespace
{
    constexpr uint32_t rate = 48000;
    constexpr double onTarget = -23.0;   // dBFS peak on both channels of a 1 kHz sine: its LUFS

    void feed (LoudnessAnalyzer& analyzer, const std::vector<float>& signal)
    {
        analyzer.process (signal.data(), signal.size() / 2);
        analyzer.flush();
    }

    /** One frame at nearly full scale on both channels: a true peak far over -1 dBTP that adds
        nothing measurable to the loudness. */
    std::vector<float> click() { return { 0.99f, 0.99f }; }

    TargetVerdict judgeNow (const LoudnessAnalyzer& analyzer, const char* preset)
    {
        return TargetVerdict::judge (*LoudnessTargets::findPreset (preset), ProgrammeReadings::sinceReset (analyzer.getReadings()));
    }
}

TEST (ProgrammeVerdict, ToneOnTargetMeetsItAndThreeLouderMissesBy3Lu)
{
    for (const auto& [peakDbfs, met, deviation] : { std::tuple { onTarget, true, 0.0 }, std::tuple { onTarget + 3.0, false, 3.0 } })
    {
        LoudnessAnalyzer analyzer;
        ASSERT_TRUE (analyzer.init (rate, 2));
        feed (analyzer, halvarin::test::sine (peakDbfs, 10.0));

        const auto verdict = judgeNow (analyzer, "ebu-r128");
        ASSERT_TRUE (verdict.deviationLu.has_value());
        EXPECT_NEAR (*verdict.deviationLu, deviation, 0.1) << peakDbfs;
        EXPECT_EQ (verdict.met, met) << peakDbfs;
        EXPECT_FALSE (verdict.truePeakOver);
    }
}

TEST (ProgrammeVerdict, AnExcursionIsCountedOnceAndMissesOnlyItsProgramme)
{
    LoudnessAnalyzer analyzer;
    ASSERT_TRUE (analyzer.init (rate, 2));
    analyzer.setTruePeakLimit (-1.0);
    const auto tone = [] (double seconds) { return halvarin::test::sine (onTarget, seconds); };

    feed (analyzer, tone (5.0));
    EXPECT_EQ (analyzer.getTruePeakOverCount(), 0u);
    EXPECT_EQ (judgeNow (analyzer, "ebu-r128").met, true);

    // A click, then a second of loud tone over the limit in several slow readings: two
    // excursions, each counted once however many readings it lasts.
    feed (analyzer, click());
    feed (analyzer, tone (2.0));
    feed (analyzer, halvarin::test::sine (-0.5, 1.2));
    feed (analyzer, tone (1.0));
    EXPECT_EQ (analyzer.getTruePeakOverCount(), 2u);

    const auto missed = judgeNow (analyzer, "ebu-r128");
    EXPECT_TRUE (missed.truePeakOver);
    EXPECT_EQ (missed.met, false);

    // A new programme: met again on the same tone, and the count stays what it was.
    analyzer.reset();
    feed (analyzer, tone (5.0));
    const auto fresh = judgeNow (analyzer, "ebu-r128");
    EXPECT_FALSE (fresh.truePeakOver);
    EXPECT_EQ (fresh.met, true);
    EXPECT_EQ (analyzer.getTruePeakOverCount(), 2u);

    feed (analyzer, click());
    feed (analyzer, tone (1.0));
    EXPECT_EQ (analyzer.getTruePeakOverCount(), 3u);
}

TEST (ProgrammeVerdict, NoLimitCountsNothing)
{
    LoudnessAnalyzer analyzer;
    ASSERT_TRUE (analyzer.init (rate, 2));
    feed (analyzer, halvarin::test::sine (-0.5, 2.0));
    EXPECT_EQ (analyzer.getTruePeakOverCount(), 0u);
}
