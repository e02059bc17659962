#include "analysis/ChannelLayout.h"
#include "analysis/LoudnessAnalyzer.h"
#include "tests/support/MediaMaker.h"

#include <ebur128.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include <unistd.h>

namespace
{
    using Reading = double LoudnessAnalyzer::Readings::*;
    using Signal = std::vector<float>;

    constexpr double rate = 48000.0;
    constexpr double silent = -std::numeric_limits<double>::infinity();
    constexpr double pi = juce::MathConstants<double>::pi;

    // Stretches of a 1 kHz sine, one level per channel; the phase runs on from startFrame.
    struct Stretch { std::vector<double> levels; double seconds; };

    Signal tones (const std::vector<Stretch>& stretches, uint64_t startFrame = 0)
    {
        Signal out;
        auto n = startFrame;

        for (const auto& s : stretches)
        {
            const auto frames = (uint64_t) std::llround (s.seconds * rate);
            std::vector<double> gains;
            for (auto level : s.levels)
                gains.push_back (std::pow (10.0, level / 20.0));

            for (uint64_t i = 0; i < frames; ++i, ++n)
            {
                const auto v = std::sin (2.0 * pi * 1000.0 * (double) n / rate);
                for (auto gain : gains)
                    out.push_back ((float) (gain * v));
            }
        }
        return out;
    }

    Stretch stereo (double level, double seconds) { return { { level, level }, seconds }; }

    // A stereo sequence of (level, seconds) pairs at the same level on both channels.
    Signal sequence (std::initializer_list<std::pair<double, double>> parts, uint64_t startFrame = 0)
    {
        std::vector<Stretch> stretches;
        for (auto [level, seconds] : parts)
            stretches.push_back (stereo (level, seconds));
        return tones (stretches, startFrame);
    }

    // The true-peak signals: a sine at a fraction of the rate with 10 ms linear fades,
    // padded with silence to totalFrames.
    Signal truePeakTone (double frequency, double amplitude, double phaseDegrees, uint64_t totalFrames)
    {
        const uint64_t toneFrames = 48000, fade = 480;
        Signal out (totalFrames * 2, 0.0f);

        for (uint64_t i = 0; i < toneFrames; ++i)
        {
            const auto gain = std::min ({ 1.0, (double) i / fade, (double) (toneFrames - 1 - i) / fade });
            const auto v = (float) (gain * amplitude * std::sin (2.0 * pi * frequency * (double) i / rate
                                                                 + phaseDegrees * pi / 180.0));
            out[i * 2] = out[i * 2 + 1] = v;
        }
        return out;
    }

    enum class Road { process, ring };

    // Feeds a signal block by block, by process() or through the ring, calling
    // afterBlock after each block with the time fed so far.
    void feed (LoudnessAnalyzer& a, const Signal& signal, uint32_t channels, uint64_t blockFrames, Road road,
               const std::function<void (double)>& afterBlock = {}, double* clock = nullptr)
    {
        const auto totalFrames = signal.size() / channels;
        double localClock = 0.0;
        auto& t = clock != nullptr ? *clock : localClock;

        for (uint64_t start = 0; start < totalFrames; start += blockFrames)
        {
            const auto frames = std::min<uint64_t> (blockFrames, totalFrames - start);
            const auto* block = signal.data() + start * channels;

            if (road == Road::process)
            {
                a.process (block, frames);
            }
            else
            {
                a.pushSamples (block, frames);
                ASSERT_EQ (a.drainAndProcess (frames), (int) frames);
            }

            t += (double) frames / rate;
            if (afterBlock)
                afterBlock (t);
        }
    }

    struct Check
    {
        const char* label;
        Reading reading;
        double expected, below, above;
    };

    Check loudness (const char* label, Reading r, double expected)  { return { label, r, expected, 0.1, 0.1 }; }
    Check truePeak (double expected)                                { return { "true peak", &LoudnessAnalyzer::Readings::truePeakDb, expected, 0.4, 0.2 }; }
    Check range (double expected)                                   { return { "LRA", &LoudnessAnalyzer::Readings::loudnessRange, expected, 1.0, 1.0 }; }

    // Every reading as it starts: the no-value mark, the loudness range a real 0.
    void expectNothingMeasured (const LoudnessAnalyzer& a)
    {
        const auto readings = a.getReadings();
        for (const auto& row : ReadingTable::rows)
            EXPECT_EQ (readings.*row.value, row.startsAtNoValue ? LoudnessAnalyzer::noValue : 0.0) << row.logField;
    }

    void expectReading (const LoudnessAnalyzer& a, const Check& c, const std::string& where)
    {
        const auto value = a.getReadings().*c.reading;
        EXPECT_GE (value, c.expected - c.below) << c.label << " " << where;
        EXPECT_LE (value, c.expected + c.above) << c.label << " " << where;
    }

    // One part of a compliance case: audio, whether the meter restarts before it, what to check after it.
    struct Part
    {
        Signal audio;
        bool restart = false;
        std::vector<Check> after;
    };

    struct ComplianceCase
    {
        const char* name;
        uint32_t channels;
        uint64_t blockFrames;
        std::function<std::vector<Part>()> parts;
        std::optional<Check> everyBlock {};   // checked after each block from everyBlockFrom seconds on
        double everyBlockFrom = 0.0;
    };

    constexpr uint64_t tick = 1600;   // 1/30 s
    constexpr uint64_t fine = 480;    // 10 ms: what the maximum of a 400 ms window needs

    std::vector<Part> separateRuns (uint64_t silenceFrames, double toneSeconds, double tailSeconds, Reading maximum)
    {
        std::vector<Part> runs;
        for (int i = 0; i < 20; ++i)
            runs.push_back ({ sequence ({ { silent, (double) (i * silenceFrames) / rate }, { -23.0, toneSeconds },
                                          { silent, tailSeconds } }),
                              true, { loudness ("max", maximum, -23.0) } });
        return runs;
    }

    std::vector<Part> risingSegments (uint64_t silenceFrames, double toneSeconds, double segmentSeconds, Reading maximum)
    {
        std::vector<Part> segments;
        uint64_t frame = 0;
        for (int i = 0; i < 20; ++i)
        {
            const auto lead = (double) (i * silenceFrames) / rate;
            segments.push_back ({ sequence ({ { silent, lead }, { -38.0 + i, toneSeconds },
                                              { silent, segmentSeconds - lead - toneSeconds } }, frame),
                                  false, { loudness ("max", maximum, -38.0 + i) } });
            frame += segments.back().audio.size() / 2;
        }
        return segments;
    }

    Signal repeated (std::pair<double, double> a, std::pair<double, double> b, int times)
    {
        Signal out;
        for (int i = 0; i < times; ++i)
        {
            const auto part = sequence ({ a, b }, out.size() / 2);
            out.insert (out.end(), part.begin(), part.end());
        }
        return out;
    }

    const auto M = &LoudnessAnalyzer::Readings::momentaryLufs;
    const auto S = &LoudnessAnalyzer::Readings::shortTermLufs;
    const auto I = &LoudnessAnalyzer::Readings::integratedLufs;

    // The true-peak signals last 1.5 s, a whole number of the slow readings' half seconds, so
    // that the reading is taken after the tone. Joined at a frame inside the tone, the
    // measurement starts on a full-scale sample instead of a fade, as a stream joined mid-programme.
    std::vector<Part> truePeakCase (double frequency, double amplitude, double phase, double expected, uint64_t joinAt = 0)
    {
        auto tone = truePeakTone (frequency, amplitude, phase, 72000 + joinAt);
        tone.erase (tone.begin(), tone.begin() + (std::ptrdiff_t) (joinAt * 2));
        return { { tone, false, { truePeak (expected) } } };
    }

    const ComplianceCase complianceCases[] = {
        { "Tech3341_1", 2, tick, [] { return std::vector<Part> { { sequence ({ { -23.0, 20.0 } }), false,
              { loudness ("M", M, -23), loudness ("S", S, -23), loudness ("I", I, -23) } } }; } },
        { "Tech3341_2", 2, tick, [] { return std::vector<Part> { { sequence ({ { -33.0, 20.0 } }), false,
              { loudness ("M", M, -33), loudness ("S", S, -33), loudness ("I", I, -33) } } }; } },
        { "Tech3341_3", 2, tick, [] { return std::vector<Part> { { sequence ({ { -36, 10 }, { -23, 60 }, { -36, 10 } }),
              false, { loudness ("I", I, -23) } } }; } },
        { "Tech3341_4", 2, tick, [] { return std::vector<Part> { { sequence ({ { -72, 10 }, { -36, 10 }, { -23, 60 },
              { -36, 10 }, { -72, 10 } }), false, { loudness ("I", I, -23) } } }; } },
        { "Tech3341_5", 2, tick, [] { return std::vector<Part> { { sequence ({ { -26, 20 }, { -20, 20.1 }, { -26, 20 } }),
              false, { loudness ("I", I, -23) } } }; } },
        { "Tech3341_6", 6, tick, [] { return std::vector<Part> { { tones ({ { { -28, -28, -24, silent, -30, -30 }, 20.0 } }),
              false, { loudness ("I", I, -23) } } }; } },
        { "Tech3341_9", 2, tick, [] { return std::vector<Part> { { repeated ({ -20, 1.34 }, { -30, 1.66 }, 5) } }; },
          loudness ("S", S, -23), 3.0 },
        { "Tech3341_10", 2, tick, [] { return separateRuns (7200, 3.0, 1.0, &LoudnessAnalyzer::Readings::maxShortTermLufs); } },
        { "Tech3341_11", 2, tick, [] { return risingSegments (7200, 3.0, 6.0, &LoudnessAnalyzer::Readings::maxShortTermLufs); } },
        { "Tech3341_12", 2, fine, [] { return std::vector<Part> { { repeated ({ -20, 0.18 }, { -30, 0.22 }, 25) } }; },
          loudness ("M", M, -23), 1.0 },
        { "Tech3341_13", 2, fine, [] { return separateRuns (960, 0.4, 1.0, &LoudnessAnalyzer::Readings::maxMomentaryLufs); } },
        { "Tech3341_14", 2, fine, [] { return risingSegments (960, 0.4, 0.8, &LoudnessAnalyzer::Readings::maxMomentaryLufs); } },
        { "Tech3341_15", 2, tick, [] { return truePeakCase (12000, 0.50, 0.0, -6.0); } },
        { "Tech3341_16", 2, tick, [] { return truePeakCase (12000, 0.50, 45.0, -6.0); } },
        { "Tech3341_17", 2, tick, [] { return truePeakCase (8000, 0.50, 60.0, -6.0); } },
        { "Tech3341_18", 2, tick, [] { return truePeakCase (6000, 0.50, 67.5, -6.0); } },
        { "Tech3341_19", 2, tick, [] { return truePeakCase (12000, 1.41, 45.0, 3.0); } },
        { "Tech3341_15_joined", 2, tick, [] { return truePeakCase (12000, 0.50, 0.0, -6.0, 24001); } },
        { "Tech3341_16_joined", 2, tick, [] { return truePeakCase (12000, 0.50, 45.0, -6.0, 24001); } },
        { "Tech3341_17_joined", 2, tick, [] { return truePeakCase (8000, 0.50, 60.0, -6.0, 24002); } },
        { "Tech3341_18_joined", 2, tick, [] { return truePeakCase (6000, 0.50, 67.5, -6.0, 24003); } },
        { "Tech3341_19_joined", 2, tick, [] { return truePeakCase (12000, 1.41, 45.0, 3.0, 24001); } },
        // 40 s and 100 s are whole half seconds, so the last block refreshes the range.
        { "Tech3342_1", 2, tick, [] { return std::vector<Part> { { sequence ({ { -20, 20 }, { -30, 20 } }), false, { range (10) } } }; } },
        { "Tech3342_2", 2, tick, [] { return std::vector<Part> { { sequence ({ { -20, 20 }, { -15, 20 } }), false, { range (5) } } }; } },
        { "Tech3342_3", 2, tick, [] { return std::vector<Part> { { sequence ({ { -40, 20 }, { -20, 20 } }), false, { range (20) } } }; } },
        { "Tech3342_4", 2, tick, [] { return std::vector<Part> { { sequence ({ { -50, 20 }, { -35, 20 }, { -20, 20 },
              { -35, 20 }, { -50, 20 } }), false, { range (15) } } }; } },
    };

    void PrintTo (const ComplianceCase& c, std::ostream* os) { *os << c.name; }

    // 0: the case's own block size (1/30 s, or 10 ms where it reads maxima).
    class Compliance : public ::testing::TestWithParam<std::tuple<ComplianceCase, Road, uint64_t>> {};
}

TEST_P (Compliance, ReadingsWithinPublishedTolerance)
{
    // Named references, not a structured binding: the lambda below captures them.
    const auto& c = std::get<0> (GetParam());
    const auto road = std::get<1> (GetParam());
    const auto blockFrames = std::get<2> (GetParam()) != 0 ? std::get<2> (GetParam()) : c.blockFrames;
    LoudnessAnalyzer a;
    ASSERT_TRUE (a.init ((uint32_t) rate, c.channels));

    double clock = 0.0;
    int partIndex = 0;

    for (const auto& part : c.parts())
    {
        if (part.restart)
        {
            ASSERT_TRUE (a.init ((uint32_t) rate, c.channels));
            clock = 0.0;
        }

        feed (a, part.audio, c.channels, blockFrames, road, [&] (double t)
        {
            if (c.everyBlock && t >= c.everyBlockFrom - 1e-9)
                expectReading (a, *c.everyBlock, "at " + std::to_string (t) + " s");
        }, &clock);

        for (const auto& check : part.after)
        {
            if (check.reading == &LoudnessAnalyzer::Readings::truePeakDb || check.reading == &LoudnessAnalyzer::Readings::loudnessRange)
                ASSERT_EQ (std::llround (clock * 1000.0) % LoudnessAnalyzer::slowReadingMs, 0) << "reading not refreshed";

            expectReading (a, check, "after part " + std::to_string (partIndex));
        }
        ++partIndex;
    }
}

INSTANTIATE_TEST_SUITE_P (Ebu, Compliance,
                          ::testing::Combine (::testing::ValuesIn (complianceCases),
                                              ::testing::Values (Road::process, Road::ring),
                                              ::testing::Values (uint64_t { 0 }, uint64_t { 64 })),
                          [] (const auto& info)
                          {
                              const auto blocks = std::get<2> (info.param);
                              return std::string (std::get<0> (info.param).name)
                                     + (std::get<1> (info.param) == Road::process ? "_process" : "_ring")
                                     + (blocks == 0 ? std::string() : "_" + std::to_string (blocks) + "frames");
                          });

// A steady -20 dBFS 997 Hz sine whose measurement starts at any phase (at rates that libebur128
// oversamples 4x and 2x), on a fresh analyzer, after a reconnect that measures on,
// after a RESET that follows louder audio and after a change of format: the true peak is what
// ffmpeg's ebur128 reads of the same samples, never the ringing of an interpolator that starts
// from silence (up to 1 dB over when it was counted).
class TruePeakStart : public ::testing::TestWithParam<std::tuple<uint32_t, double>> {};

TEST_P (TruePeakStart, ReadsWhatFfmpegReadsOfTheSameSamples)
{
    const auto sampleRate = std::get<0> (GetParam());
    const auto degrees = std::get<1> (GetParam());
    const auto sineAt = [sampleRate] (double dbfs, double phaseDegrees, uint32_t channels)
    {
        const auto frames = (size_t) sampleRate;   // 1 s: two half-second true-peak readings
        Signal out (frames * channels);
        for (size_t i = 0; i < frames; ++i)
            for (uint32_t c = 0; c < channels; ++c)
                out[i * channels + c] = (float) (std::pow (10.0, dbfs / 20.0)
                                                 * std::sin (2.0 * pi * 997.0 * (double) i / sampleRate + phaseDegrees * pi / 180.0));
        return out;
    };

    const auto signal = sineAt (-20.0, degrees, 2);
    const halvarin::test::TempDir dir;
    double reference = 0.0;
    ASSERT_TRUE (halvarin::test::measureTruePeakWithFfmpeg (dir.getFile(), signal, (int) sampleRate, 2, reference));
    ASSERT_NEAR (reference, -20.0, 0.1);

    enum class Start { fresh, reset, formatChange, reconnect };
    for (const auto road : { Road::process, Road::ring })
    {
        // One analyzer for every start: each begins with an init, and the first is its very first.
        LoudnessAnalyzer a;
        for (const auto start : { Start::fresh, Start::reset, Start::formatChange, Start::reconnect })
        {
            // A reconnect measures on through the ring only.
            if (start == Start::reconnect && road == Road::process)
                continue;

            if (start == Start::formatChange)
            {
                ASSERT_TRUE (a.init (sampleRate == 48000 ? 44100 : 48000, 1));
                const auto before = sineAt (-10.0, 90.0, 1);
                a.process (before.data(), before.size());
            }
            ASSERT_TRUE (a.init (sampleRate, 2));
            if (start == Start::reset)
            {
                const auto before = sineAt (-10.0, 90.0, 2);
                feed (a, before, 2, 64, road);
                a.reset();
            }
            if (start == Start::reconnect)
            {
                // Quieter audio of the run before, still waiting when the new run's audio comes,
                // so the join falls inside a drained block.
                const auto before = sineAt (-40.0, 0.0, 2);
                a.pushSamples (before.data(), 10007);
                a.markDiscontinuity();
            }

            // Device-sized blocks by process(), a 30 Hz tick's worth through the ring.
            feed (a, signal, 2, road == Road::process ? 64 : sampleRate / 30, road);
            while (a.drainAndProcess (sampleRate / 30) > 0) {}
            a.flush();
            EXPECT_NEAR (a.getReadings().truePeakDb, reference, 0.1)
                << (road == Road::process ? "process" : "ring") << ", start " << (int) start;
        }
    }
}

INSTANTIATE_TEST_SUITE_P (Phases, TruePeakStart,
                          ::testing::Combine (::testing::Values (44100u, 48000u, 96000u),
                                              ::testing::Values (0.0, 60.0, 90.0, 150.0, 270.0)),
                          [] (const auto& info)
                          {
                              return std::to_string (std::get<0> (info.param)) + "Hz_"
                                     + std::to_string ((int) std::get<1> (info.param)) + "deg";
                          });

// True peak is the highest of every channel: the LFE and channels past the named ones count too
// (Tech 3341 case 19 on one channel at a time).
TEST (LoudnessAnalyzer, TruePeakCountsEveryChannel)
{
    const auto tone = truePeakTone (12000, 1.41, 45.0, 72000);
    for (const uint32_t channels : { 1u, 6u, 8u, 10u })
        for (uint32_t loud = 0; loud < channels; ++loud)
        {
            Signal signal (72000 * channels, 0.0f);
            for (size_t i = 0; i < 72000; ++i)
                signal[i * channels + loud] = tone[i * 2];

            LoudnessAnalyzer a;
            ASSERT_TRUE (a.init ((uint32_t) rate, channels));
            feed (a, signal, channels, tick, Road::process);
            expectReading (a, truePeak (3.0), "channel " + std::to_string (loud) + " of " + std::to_string (channels));
        }
}

// A -23 dBFS sine on one channel only: BS.1770 channel weights through the analyzer's channel map.
// 4 and 5 channels differ from libebur128's own defaults (which would weight channels 2 and 3 as surrounds).
struct WeightCase { uint32_t channels, active; double expected; };

void PrintTo (const WeightCase& c, std::ostream* os) { *os << c.channels << " channels, channel " << c.active; }

class ChannelWeights : public ::testing::TestWithParam<WeightCase> {};

TEST_P (ChannelWeights, OneChannelReadsItsWeight)
{
    const auto [channels, active, expected] = GetParam();
    std::vector<double> levels (channels, silent);
    levels[active] = -23.0;

    LoudnessAnalyzer a;
    ASSERT_TRUE (a.init ((uint32_t) rate, channels));
    feed (a, tones ({ { levels, 2.0 } }), channels, tick, Road::process);

    EXPECT_NEAR (a.getReadings().integratedLufs, expected, 0.1) << channels << " channels, channel " << active;
}

constexpr double oneOfTwo = -26.01;     // -3.01 LU: one of the two stereo channels
constexpr double surround = -24.52;     // weight 1.41 (+1.5 dB)

INSTANTIATE_TEST_SUITE_P (Bs1770, ChannelWeights, ::testing::Values (
    WeightCase { 1, 0, oneOfTwo },
    WeightCase { 2, 0, oneOfTwo }, WeightCase { 2, 1, oneOfTwo },
    WeightCase { 3, 2, oneOfTwo },
    WeightCase { 4, 2, oneOfTwo }, WeightCase { 4, 3, LoudnessAnalyzer::noValue },
    WeightCase { 5, 3, LoudnessAnalyzer::noValue }, WeightCase { 5, 4, surround },
    WeightCase { 6, 3, LoudnessAnalyzer::noValue }, WeightCase { 6, 4, surround }, WeightCase { 6, 5, surround },
    // FFmpeg's 6.1: L R C LFE, the back centre (180 degrees, weight 1.0), the side pair (+-90, 1.41).
    WeightCase { 7, 3, LoudnessAnalyzer::noValue }, WeightCase { 7, 4, oneOfTwo },
    WeightCase { 7, 5, surround }, WeightCase { 7, 6, surround },
    // FFmpeg's 7.1: L R C LFE, the back pair (+-135 degrees, weight 1.0), the side pair (+-90, 1.41).
    WeightCase { 8, 2, oneOfTwo }, WeightCase { 8, 3, LoudnessAnalyzer::noValue },
    WeightCase { 8, 4, oneOfTwo }, WeightCase { 8, 5, oneOfTwo }, WeightCase { 8, 6, surround }, WeightCase { 8, 7, surround },
    // Beyond eight channels the first eight are 7.1's, the rest left out.
    WeightCase { 10, 6, surround }, WeightCase { 10, 8, LoudnessAnalyzer::noValue }, WeightCase { 10, 9, LoudnessAnalyzer::noValue }));

// The same programme on a pair of channels instead of the front pair: a surround pair (+-90 to
// +-110 degrees) reads 10 log10 (1.41) = +1.49 LU louder, 7.1's back pair (+-135 degrees) as loud.
struct PairCase { const char* name; uint32_t channels, first, second; double overFrontPair; };

void PrintTo (const PairCase& c, std::ostream* os) { *os << c.name; }

class PairWeights : public ::testing::TestWithParam<PairCase> {};

TEST_P (PairWeights, ReadAgainstTheFrontPair)
{
    const auto& c = GetParam();
    const auto integratedWithSignalOn = [&c] (uint32_t first, uint32_t second)
    {
        std::vector<double> levels (c.channels, silent);
        levels[first] = levels[second] = -23.0;

        LoudnessAnalyzer a;
        EXPECT_TRUE (a.init ((uint32_t) rate, c.channels));
        feed (a, tones ({ { levels, 2.0 } }), c.channels, tick, Road::process);
        return a.getReadings().momentaryLufs;    // unlike integrated, not rounded to a histogram bin
    };

    const auto front = integratedWithSignalOn (0, 1);
    EXPECT_NEAR (front, -23.0, 0.1);
    EXPECT_NEAR (integratedWithSignalOn (c.first, c.second) - front, c.overFrontPair, 0.02);
}

constexpr double surroundGain = 1.4925;   // 10 log10 (1.41)

INSTANTIATE_TEST_SUITE_P (Bs1770, PairWeights, ::testing::Values (
    PairCase { "FivePointOne_LsRs", 6, 4, 5, surroundGain },
    PairCase { "SixPointOne_LsRs", 7, 5, 6, surroundGain },
    PairCase { "SevenPointOne_LbRb", 8, 4, 5, 0.0 },
    PairCase { "SevenPointOne_LsRs", 8, 6, 7, surroundGain }),
    [] (const auto& info) { return std::string (info.param.name); });

// Each layout's channels, one at a time, read the weight the table states for them: the table's
// weights and the libebur128 positions it hands the analyzer say the same.
TEST (ChannelWeights, EveryLayoutsChannelReadsTheWeightItsTableRowStates)
{
    for (const auto& layout : ChannelLayout::all())
    {
        const auto channels = (uint32_t) layout.channels.size();
        for (uint32_t active = 0; active < channels; ++active)
        {
            std::vector<double> levels (channels, silent);
            levels[active] = -23.0;

            LoudnessAnalyzer a;
            ASSERT_TRUE (a.init ((uint32_t) rate, channels));
            feed (a, tones ({ { levels, 2.0 } }), channels, tick, Road::process);

            const auto weight = layout.channels[active].weight;
            EXPECT_NEAR (a.getReadings().momentaryLufs,
                         weight > 0.0 ? oneOfTwo + 10.0 * std::log10 (weight) : LoudnessAnalyzer::noValue, 0.02)
                << layout.name << " " << layout.channels[active].name;
        }
    }
}

// The readings taken on the grid are libebur128's own momentary, short-term and integrated at
// that point of audio time, for any block size and at rates of every kind of step (10 and
// 20 ms, and 11025 Hz with its 1103-frame hop, queried directly). Between steps flush() gives
// libebur128's momentary and integrated at the block's end, and short-term at the step before
// it. Maxima are the highest of the grid's readings. The loudness range is Tech 3342's over
// libebur128's short-term values every 100 ms, to its 0.1 LU steps (libebur128's own where it is
// queried directly).
struct GridCase { uint32_t rate, channels; uint64_t stepFrames, blockFrames; };

void PrintTo (const GridCase& c, std::ostream* os) { *os << c.rate << " Hz, " << c.channels << " ch, blocks of " << c.blockFrames; }

class ReadingGrid : public ::testing::TestWithParam<GridCase> {};

TEST_P (ReadingGrid, ReadsWhatLibebur128ReadsAtEveryStep)
{
    const auto c = GetParam();
    LoudnessAnalyzer a;
    ASSERT_TRUE (a.init (c.rate, c.channels));
    auto* raw = ebur128_init (c.channels, c.rate, LoudnessAnalyzer::stateMode);
    ASSERT_NE (raw, nullptr);
    if (c.channels == 6)
        ebur128_set_channel (raw, 3, EBUR128_UNUSED);

    // 12 s whose level jumps every 137 ms by up to 30 dB, a different level per channel.
    const auto frames = (uint64_t) c.rate * 12;
    Signal signal (frames * c.channels);
    juce::Random random (42);
    std::vector<double> gains (c.channels);
    for (uint64_t i = 0; i < frames; ++i)
    {
        if (i % (c.rate * 137 / 1000) == 0)
            for (auto& g : gains)
                g = std::pow (10.0, (-45.0 + 30.0 * random.nextDouble()) / 20.0);
        for (uint32_t ch = 0; ch < c.channels; ++ch)
            signal[i * c.channels + ch] = (float) (gains[ch] * std::sin (2.0 * pi * (700.0 + 300.0 * ch) * (double) i / c.rate));
    }

    const auto rawReading = [raw] (auto query)
    {
        double v = 0.0;
        query (raw, &v);
        return std::isfinite (v) ? v : LoudnessAnalyzer::noValue;
    };

    const bool direct = c.stepFrames == (c.rate + 5) / 10;
    double maxM = LoudnessAnalyzer::noValue, maxS = LoudnessAnalyzer::noValue;
    int compared = 0;

    for (uint64_t start = 0; start < frames; start += c.blockFrames)
    {
        const auto n = std::min<uint64_t> (c.blockFrames, frames - start);
        a.process (signal.data() + start * c.channels, n);
        ebur128_add_frames_float (raw, signal.data() + start * c.channels, n);

        if ((start + n) % c.stepFrames != 0)
            continue;

        const auto m = rawReading (ebur128_loudness_momentary), s = rawReading (ebur128_loudness_shortterm);
        maxM = std::max (maxM, m);
        maxS = std::max (maxS, s);
        ASSERT_NEAR (a.getReadings().momentaryLufs, m, 1e-6) << "at frame " << start + n;
        ASSERT_NEAR (a.getReadings().shortTermLufs, s, 1e-6) << "at frame " << start + n;
        ASSERT_NEAR (a.getReadings().integratedLufs, rawReading (ebur128_loudness_global), 1e-9) << "at frame " << start + n;
        ++compared;
    }

    EXPECT_GT (compared, 10);
    // Only the grid points between the compared ones can raise the maxima further.
    EXPECT_GE (a.getReadings().maxMomentaryLufs, maxM - 1e-6);
    EXPECT_GE (a.getReadings().maxShortTermLufs, maxS - 1e-6);

    // A tail that ends off the grid, then flush.
    const auto shortTermAtLastStep = rawReading (ebur128_loudness_shortterm);
    const auto tail = c.stepFrames / 3;
    a.process (signal.data(), tail);
    ebur128_add_frames_float (raw, signal.data(), tail);
    a.flush();
    EXPECT_NEAR (a.getReadings().momentaryLufs, rawReading (ebur128_loudness_momentary), 1e-9);
    EXPECT_NEAR (a.getReadings().shortTermLufs, direct ? rawReading (ebur128_loudness_shortterm) : shortTermAtLastStep, 1e-6);
    EXPECT_NEAR (a.getReadings().integratedLufs, rawReading (ebur128_loudness_global), 1e-9);

    if (direct)
    {
        EXPECT_NEAR (a.getReadings().loudnessRange, rawReading (ebur128_loudness_range), 1e-9);
    }
    else
    {
        // libebur128's short-term at every hop once its window is full, gated at -70 LUFS and
        // 20 LU below the values' mean energy; then the 95th less the 10th percentile.
        auto* hops = ebur128_init (c.channels, c.rate, LoudnessAnalyzer::stateMode);
        ASSERT_NE (hops, nullptr);
        if (c.channels == 6)
            ebur128_set_channel (hops, 3, EBUR128_UNUSED);
        const auto hopFrames = (uint64_t) (c.rate + 5) / 10;
        std::vector<double> values;
        double energy = 0.0;
        for (uint64_t hop = 0; (hop + 1) * hopFrames <= frames; ++hop)
        {
            ebur128_add_frames_float (hops, signal.data() + hop * hopFrames * c.channels, hopFrames);
            double v = 0.0;
            if (hop + 1 >= 30 && ebur128_loudness_shortterm (hops, &v) == EBUR128_SUCCESS && v >= -70.0)
            {
                values.push_back (v);
                energy += std::pow (10.0, v / 10.0);
            }
        }
        ebur128_destroy (&hops);
        ASSERT_GT (values.size(), 80u);
        const auto gate = 10.0 * std::log10 (energy / (double) values.size()) - 20.0;
        std::erase_if (values, [gate] (double v) { return v < gate; });
        std::sort (values.begin(), values.end());
        const auto at = [&] (double share) { return values[(size_t) std::llround ((double) (values.size() - 1) * share)]; };
        EXPECT_NEAR (a.getReadings().loudnessRange, at (0.95) - at (0.10), 0.1 + 1e-9);
        EXPECT_GT (a.getReadings().loudnessRange, 1.0) << "the levels jump by up to 30 dB";
    }

    ebur128_destroy (&raw);
}

INSTANTIATE_TEST_SUITE_P (Rates, ReadingGrid, ::testing::Values (
    GridCase { 48000, 2, 480, 64 }, GridCase { 48000, 2, 480, 1600 }, GridCase { 48000, 6, 480, 1000 },
    GridCase { 44100, 2, 441, 147 }, GridCase { 22050, 1, 441, 63 }, GridCase { 11025, 2, 1103, 1103 }));

// A stream that stops between two steps: the ring runs dry and the next drain brings the
// readings to the end of the programme, including the slow ones.
TEST (LoudnessAnalyzer, AnEmptyRingFlushesTheReadings)
{
    LoudnessAnalyzer a;
    ASSERT_TRUE (a.init (48000, 2));
    // 2.3 s loud, then 77 ms near silence: the end lies off the 10 ms and the half-second grid.
    auto signal = sequence ({ { -20.0, 2.3 } });
    const auto quiet = sequence ({ { -60.0, 0.077 } }, signal.size() / 2);
    signal.insert (signal.end(), quiet.begin(), quiet.end());

    feed (a, signal, 2, tick, Road::ring);
    const auto momentaryBefore = a.getReadings().momentaryLufs;
    const auto peakBefore = a.getReadings().truePeakDb;
    EXPECT_NEAR (peakBefore, -20.0, 0.2);

    EXPECT_EQ (a.drainAndProcess (tick), 0);
    // The last 7 ms of quiet count too: 323 of the window's 400 ms are loud instead of 330.
    EXPECT_NEAR (a.getReadings().momentaryLufs, momentaryBefore + 10.0 * std::log10 (323.0 / 330.0), 0.01);
    EXPECT_EQ (a.getReadings().truePeakDb, peakBefore);
    EXPECT_EQ (a.drainAndProcess (tick), 0);   // nothing more to bring up
    EXPECT_NEAR (a.getReadings().loudnessRange, 0.0, 0.5);
}

TEST (LoudnessAnalyzer, FailedInitLeavesEveryEntryPointInert)
{
    for (auto [badRate, badChannels] : { std::pair<uint32_t, uint32_t> { 0, 2 }, { 48000, 0 } })
    {
        LoudnessAnalyzer fresh;
        EXPECT_FALSE (fresh.init (badRate, badChannels));
        EXPECT_FALSE (fresh.isReady());

        // An analyzer that measured before keeps its readings through a failed init.
        LoudnessAnalyzer a;
        ASSERT_TRUE (a.init (48000, 2));
        const auto before = sequence ({ { -20.0, 2.0 } });
        feed (a, before, 2, tick, Road::process);
        const auto momentary = a.getReadings().momentaryLufs, peak = a.getReadings().peakLeftDb;

        EXPECT_FALSE (a.init (badRate, badChannels));

        const auto loud = sequence ({ { 0.0, 1.0 } });
        for (auto* analyzer : { &fresh, &a })
        {
            analyzer->process (loud.data(), 48000);
            analyzer->pushSamples (loud.data(), 1600);
            EXPECT_EQ (analyzer->drainAndProcess (1600), 0);
            EXPECT_EQ (analyzer->getFifoFrameCount(), 0u);
        }

        EXPECT_EQ (fresh.getReadings().momentaryLufs, LoudnessAnalyzer::noValue);
        EXPECT_EQ (fresh.getReadings().peakLeftDb, LoudnessAnalyzer::noValue);
        EXPECT_EQ (a.getReadings().momentaryLufs, momentary);
        EXPECT_EQ (a.getReadings().peakLeftDb, peak);
    }
}

TEST (LoudnessAnalyzer, SilenceReadsNoValueEverywhere)
{
    LoudnessAnalyzer a;
    ASSERT_TRUE (a.init (48000, 2));
    feed (a, Signal (50 * tick * 2, 0.0f), 2, tick, Road::process);

    expectNothingMeasured (a);
}

// Sample peaks of one block: channel 0 and 1 only, mono on both, NaN never raises them.
struct PeakCase { const char* name; uint32_t channels; Signal block; double left, right; };

void PrintTo (const PeakCase& c, std::ostream* os) { *os << c.name; }

class SamplePeaks : public ::testing::TestWithParam<PeakCase> {};

TEST_P (SamplePeaks, OfTheLastBlock)
{
    const auto& c = GetParam();
    LoudnessAnalyzer a;
    ASSERT_TRUE (a.init (48000, c.channels));

    a.process (c.block.data(), c.block.size() / c.channels);

    EXPECT_NEAR (a.getReadings().peakLeftDb, c.left, 0.01);
    EXPECT_NEAR (a.getReadings().peakRightDb, c.right, 0.01);
}

constexpr float qnan = std::numeric_limits<float>::quiet_NaN();

INSTANTIATE_TEST_SUITE_P (Blocks, SamplePeaks, ::testing::Values (
    PeakCase { "Stereo", 2, { 0.5f, -0.25f, -0.1f, 0.1f }, -6.02, -12.04 },
    PeakCase { "ThirdChannelIgnored", 3, { 0.5f, 0.25f, 1.0f, 0.1f, 0.1f, 1.0f }, -6.02, -12.04 },
    PeakCase { "MonoOnBoth", 1, { 0.1f, -0.5f, 0.25f }, -6.02, -6.02 },
    PeakCase { "NaNNeverRaises", 2, { qnan, qnan, 0.5f, 0.25f, qnan, -qnan }, -6.02, -12.04 },
    PeakCase { "MonoNaN", 1, { qnan, 0.25f, qnan }, -12.04, -12.04 },
    PeakCase { "AllNaNIsNoValue", 2, { qnan, qnan }, LoudnessAnalyzer::noValue, LoudnessAnalyzer::noValue }),
    [] (const auto& info) { return std::string (info.param.name); });

// Sound is a sample above -60 dBFS on any channel, whatever its weight and however many channels
// there are; the quiet run counts the frames after the last one, across blocks and on both roads,
// and starts again at reset and init.
struct QuietCase { const char* name; uint32_t channels; uint32_t soundChannel; float sample; bool sound; };

void PrintTo (const QuietCase& c, std::ostream* os) { *os << c.name; }

class QuietFrames : public ::testing::TestWithParam<QuietCase> {};

TEST_P (QuietFrames, CountFromTheLastSampleAboveTheThreshold)
{
    const auto& c = GetParam();
    constexpr uint64_t frames = 48000, soundAt = 30017, block = 1000;
    Signal signal (frames * c.channels, 0.0f);
    signal[soundAt * c.channels + c.soundChannel] = c.sample;

    for (const auto road : { Road::process, Road::ring })
    {
        LoudnessAnalyzer a;
        ASSERT_TRUE (a.init (48000, c.channels));
        feed (a, signal, c.channels, block, road);
        EXPECT_EQ (a.getQuietFrameCount(), c.sound ? frames - 1 - soundAt : frames);

        a.reset();
        EXPECT_EQ (a.getQuietFrameCount(), 0u);
        feed (a, Signal (block * c.channels, 0.0f), c.channels, block, road);
        EXPECT_EQ (a.getQuietFrameCount(), block);
        ASSERT_TRUE (a.init (44100, c.channels));
        EXPECT_EQ (a.getQuietFrameCount(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P (Silence, QuietFrames, ::testing::Values (
    QuietCase { "CentreOf51", 6, 2, 0.01f, true },
    QuietCase { "LfeOf51", 6, 3, -0.01f, true },
    QuietCase { "TenthOfTen", 10, 9, 0.01f, true },
    QuietCase { "JustAboveMinus60", 2, 1, 0.00101f, true },
    QuietCase { "JustBelowMinus60", 2, 1, 0.00099f, false },
    QuietCase { "NaNIsNoSound", 2, 0, qnan, false }),
    [] (const auto& info) { return std::string (info.param.name); });

// Every half second of audio since init or reset, however the audio is cut into blocks.
TEST (LoudnessAnalyzer, RangeAndTruePeakOnlyEveryHalfSecondOfAudio)
{
    constexpr uint64_t block = 7000;   // no divisor of the half second
    constexpr uint64_t halfSecond = 24000;
    constexpr uint64_t resetAfter = 40 * block;
    LoudnessAnalyzer a;
    ASSERT_TRUE (a.init (48000, 2));

    // Levels alternating every second give a clearly non-zero loudness range.
    std::vector<Stretch> stretches;
    for (int i = 0; i < 20; ++i)
        stretches.push_back (stereo (i % 2 == 0 ? -20.0 : -32.0, 1.0));
    const auto signal = tones (stretches);

    double range = 0.0, peak = LoudnessAnalyzer::noValue;
    uint64_t sinceStart = 0;
    int refreshes = 0;

    for (uint64_t fed = 0; fed + block <= signal.size() / 2; fed += block)
    {
        a.process (signal.data() + fed * 2, block);
        const bool crossed = (sinceStart + block) / halfSecond != sinceStart / halfSecond;
        sinceStart += block;

        if (crossed && sinceStart > 4 * 48000)   // enough short-term blocks for a range
        {
            EXPECT_GT (a.getReadings().loudnessRange, 1.0) << "at frame " << fed + block;
            EXPECT_NEAR (a.getReadings().truePeakDb, -20.0, 0.3) << "at frame " << fed + block;
            ++refreshes;
        }
        else if (! crossed)
        {
            ASSERT_EQ (a.getReadings().loudnessRange, range) << "at frame " << fed + block;
            ASSERT_EQ (a.getReadings().truePeakDb, peak) << "at frame " << fed + block;
        }

        range = a.getReadings().loudnessRange;
        peak = a.getReadings().truePeakDb;

        // The half seconds count again from the reset.
        if (fed + block == resetAfter)
        {
            a.reset();
            range = 0.0;
            peak = LoudnessAnalyzer::noValue;
            sinceStart = 0;
            EXPECT_EQ (a.getReadings().loudnessRange, range);
            EXPECT_EQ (a.getReadings().truePeakDb, peak);
        }
    }

    EXPECT_GT (refreshes, 10);
}

// RESET restarts the measurement and keeps the audio waiting in the ring as the new programme's
// start; a new format (init) starts with an empty ring. Nothing measured before survives either.
TEST (LoudnessAnalyzer, ResetKeepsTheWaitingAudioAndReinitDropsIt)
{
    for (const bool reinit : { false, true })
    {
        SCOPED_TRACE (reinit ? "init" : "reset");
        LoudnessAnalyzer a;
        ASSERT_TRUE (a.init (48000, 2));
        feed (a, sequence ({ { -10.0, 3.0 } }), 2, tick, Road::process);
        const auto next = sequence ({ { -33.0, 3.0 } });
        constexpr uint64_t waiting = 5000;
        a.pushSamples (next.data(), waiting);
        ASSERT_EQ (a.getFifoFrameCount(), waiting);

        if (reinit)
            ASSERT_TRUE (a.init (48000, 2));
        else
            a.reset();

        EXPECT_TRUE (a.isReady());
        EXPECT_EQ (a.getNumChannels(), 2u);
        EXPECT_EQ (a.getMeasuredFrameCount(), 0u);
        EXPECT_EQ (a.getFifoFrameCount(), reinit ? 0u : waiting);
        expectNothingMeasured (a);

        // What waited is measured first, then the rest of the -33 programme follows on.
        while (a.drainAndProcess (tick) > 0) {}
        const auto restFrom = reinit ? 0 : waiting;
        feed (a, Signal (next.begin() + (std::ptrdiff_t) (restFrom * 2), next.end()), 2, tick, Road::process);
        EXPECT_EQ (a.getMeasuredFrameCount(), next.size() / 2);
        EXPECT_NEAR (a.getReadings().integratedLufs, -33.0, 0.1);
        EXPECT_NEAR (a.getReadings().maxShortTermLufs, -33.0, 0.1);
    }
}

// A recorded programme reset at a moment while the producer is up to ten seconds ahead: the
// measurement is exactly the rest of the programme, frame for frame as ffmpeg cuts it there, and
// reads what ffmpeg reads of that rest (the audio waiting is loud, so dropping it shows).
TEST (LoudnessAnalyzer, ResetMeasuresExactlyTheRestOfTheProgramme)
{
    const auto programme = sequence ({ { -30.0, 10.0 }, { -20.0, 8.0 }, { -26.0, 20.0 } });
    const auto totalFrames = programme.size() / 2;
    constexpr uint64_t resetAt = 480000;   // 10 s measured: a whole number of ticks
    const halvarin::test::TempDir dir;
    const auto file = dir / "programme.f32";
    ASSERT_TRUE (file.replaceWithData (programme.data(), programme.size() * sizeof (float)));
    halvarin::test::Reference rest;
    ASSERT_TRUE (halvarin::test::measureWithFfmpeg (file.getFullPathName(), rest,
                                                   { "-f", "f32le", "-ar", "48000", "-ac", "2", "-ss", "10" }));
    ASSERT_EQ (rest.frames, totalFrames - resetAt);

    LoudnessAnalyzer a;
    ASSERT_TRUE (a.init (48000, 2));
    uint64_t pushed = 0;
    bool wasReset = false;
    while (pushed < totalFrames || a.getFifoFrameCount() > 0)
    {
        // A decoder that fills the ring as far as it can, ahead of the metering.
        const auto frames = std::min ({ a.getFreeFrameCount(), totalFrames - pushed, uint64_t { 4096 } });
        a.pushSamples (programme.data() + pushed * 2, frames);
        pushed += frames;

        a.drainAndProcess (tick);
        if (! wasReset && a.getMeasuredFrameCount() == resetAt)
        {
            EXPECT_GT (a.getFifoFrameCount(), 9u * 48000u) << "the producer is not ahead";
            a.reset();
            wasReset = true;
        }
    }

    ASSERT_TRUE (wasReset);
    EXPECT_EQ (a.getMeasuredFrameCount(), rest.frames);
    // ffmpeg prints 0.1 LU steps.
    EXPECT_NEAR (a.getReadings().integratedLufs, rest.integrated, 0.1);
}

// RESET of a whole wall of sources: each starts afresh, an idle one stays idle, and they share
// one grace period (one each would be 16 x 50 ms on the thread that pressed it).
TEST (LoudnessAnalyzer, ResetTogetherStartsEachAfreshUnderOneGracePeriod)
{
    constexpr int count = 16;
    std::vector<std::unique_ptr<LoudnessAnalyzer>> owned;
    std::vector<LoudnessAnalyzer*> analyzers;
    const auto loud = sequence ({ { -10.0, 1.0 } });
    for (int i = 0; i < count; ++i)
    {
        owned.push_back (std::make_unique<LoudnessAnalyzer>());
        if (i > 0)     // the first is never initialised
        {
            ASSERT_TRUE (owned.back()->init (48000, 2));
            feed (*owned.back(), loud, 2, tick, Road::process);
            owned.back()->pushSamples (loud.data(), 4800);
        }
        analyzers.push_back (owned.back().get());
    }

    const auto start = std::chrono::steady_clock::now();
    LoudnessAnalyzer::resetTogether (analyzers);
    const auto elapsed = std::chrono::steady_clock::now() - start;

    EXPECT_GE (elapsed, std::chrono::milliseconds (LoudnessAnalyzer::resetGraceMs));
    // A grace period each takes at least count x grace; the rest of the bound is room for the
    // re-initialisations themselves on a loaded machine.
    EXPECT_LT (elapsed, std::chrono::milliseconds ((count - 1) * LoudnessAnalyzer::resetGraceMs));
    EXPECT_FALSE (analyzers[0]->isReady());
    for (int i = 1; i < count; ++i)
    {
        const auto& a = *analyzers[(size_t) i];
        EXPECT_TRUE (a.isReady());
        EXPECT_EQ (a.getFifoFrameCount(), 4800u) << "the audio waiting stays";
        EXPECT_EQ (a.getReadings().integratedLufs, LoudnessAnalyzer::noValue);
        EXPECT_EQ (a.getReadings().maxMomentaryLufs, LoudnessAnalyzer::noValue);
    }

    feed (*analyzers[1], sequence ({ { -33.0, 3.0 } }), 2, tick, Road::process);
    EXPECT_NEAR (analyzers[1]->getReadings().integratedLufs, -33.0, 0.1);
}

TEST (LoudnessAnalyzer, InitOnANewFormatMeasuresThatFormat)
{
    LoudnessAnalyzer a;
    ASSERT_TRUE (a.init (48000, 2));
    feed (a, sequence ({ { -10.0, 1.0 } }), 2, tick, Road::process);

    ASSERT_TRUE (a.init (44100, 1));
    EXPECT_EQ (a.getSampleRate(), 44100u);
    EXPECT_EQ (a.getNumChannels(), 1u);

    Signal mono (44100 * 2);
    for (size_t i = 0; i < mono.size(); ++i)
        mono[i] = (float) (std::pow (10.0, -23.0 / 20.0) * std::sin (2.0 * pi * 1000.0 * (double) i / 44100.0));
    for (size_t i = 0; i < mono.size(); i += 1470)
        a.process (mono.data() + i, 1470);

    EXPECT_NEAR (a.getReadings().integratedLufs, oneOfTwo, 0.1);
}

TEST (LoudnessAnalyzer, ResetOfANeverInitialisedAnalyzerWaitsAndChangesNothing)
{
    LoudnessAnalyzer a;
    const auto start = std::chrono::steady_clock::now();
    a.reset();
    const auto elapsed = std::chrono::steady_clock::now() - start;

    EXPECT_GE (elapsed, std::chrono::milliseconds (LoudnessAnalyzer::resetGraceMs));
    EXPECT_LT (elapsed, std::chrono::seconds (5));
    EXPECT_FALSE (a.isReady());
    EXPECT_EQ (a.getReadings().momentaryLufs, LoudnessAnalyzer::noValue);

    const auto block = sequence ({ { -20.0, 0.1 } });
    a.process (block.data(), 4800);
    EXPECT_EQ (a.getReadings().peakLeftDb, LoudnessAnalyzer::noValue);
    EXPECT_TRUE (a.init (48000, 2));
}

TEST (LoudnessAnalyzerRing, FullRingRefusesAWholeBlockAndKeepsTheOneThatFits)
{
    LoudnessAnalyzer a;
    ASSERT_TRUE (a.init (48000, 1));
    const auto capacity = a.getRingFrameCapacity();
    ASSERT_GE (capacity, 48000u * LoudnessAnalyzer::ringSeconds);

    const Signal held (capacity - 1000, 0.1f), tooMuch (1000, 1.0f), fits (999, 0.5f);
    a.pushSamples (held.data(), held.size());
    ASSERT_EQ (a.getFifoFrameCount(), capacity - 1000);

    a.pushSamples (tooMuch.data(), tooMuch.size());
    EXPECT_EQ (a.getFifoFrameCount(), capacity - 1000);

    a.pushSamples (fits.data(), fits.size());
    EXPECT_EQ (a.getFifoFrameCount(), capacity - 1);

    // Draining shows what was kept: nothing of the refused full-scale block, the accepted block last.
    uint64_t drained = 0;
    double loudestPeak = LoudnessAnalyzer::noValue;
    while (const auto frames = a.drainAndProcess (96000))
    {
        drained += (uint64_t) frames;
        loudestPeak = std::max (loudestPeak, a.getReadings().peakLeftDb);
    }

    EXPECT_EQ (drained, capacity - 1);
    EXPECT_NEAR (a.getReadings().peakLeftDb, -6.02, 0.01);
    EXPECT_NEAR (loudestPeak, -6.02, 0.01);
}

TEST (LoudnessAnalyzerRing, BlockLargerThanTheRingIsAlwaysDropped)
{
    LoudnessAnalyzer a;
    ASSERT_TRUE (a.init (48000, 2));
    const auto capacity = a.getRingFrameCapacity();
    const Signal huge (capacity * 2, 0.5f);
    a.pushSamples (huge.data(), capacity);
    EXPECT_EQ (a.getFifoFrameCount(), 0u);
    a.pushSamples (huge.data(), capacity - 1);
    EXPECT_EQ (a.getFifoFrameCount(), capacity - 1);
}

// A producer that waits for room keeps no more than the backlog limit waiting, in a ring sized
// for it; pushing past the limit is still taken while the ring has room, and lifting the limit
// gives a ring of ringSeconds with what waited still in it.
TEST (LoudnessAnalyzerRing, TheBacklogLimitBoundsTheRoomOfferedAndTheRing)
{
    LoudnessAnalyzer a;
    ASSERT_TRUE (a.init (48000, 2));
    EXPECT_GE (a.getRingFrameCapacity(), 48000u * LoudnessAnalyzer::ringSeconds);
    a.setBacklogLimit (std::chrono::milliseconds (2000));
    a.fitRingToBacklog();
    EXPECT_EQ (a.getFreeFrameCount(), 96000u);
    EXPECT_GE (a.getRingFrameCapacity(), 96000u + 48u * LoudnessAnalyzer::ringMarginMs);
    EXPECT_LT (a.getRingFrameCapacity(), 96000u + 48u * LoudnessAnalyzer::ringMarginMs + 1024u);

    const Signal block (2 * 30000, 0.1f);
    for (int i = 0; i < 3; ++i)
        a.pushSamples (block.data(), 30000);
    EXPECT_EQ (a.getFreeFrameCount(), 6000u);
    a.pushSamples (block.data(), 8000);
    EXPECT_EQ (a.getFifoFrameCount(), 98000u);
    EXPECT_EQ (a.getFreeFrameCount(), 0u);

    EXPECT_EQ (a.drainAndProcess (40000), 40000);
    EXPECT_EQ (a.getFreeFrameCount(), 38000u);

    a.setBacklogLimit (std::chrono::milliseconds (0));
    a.fitRingToBacklog();
    EXPECT_GE (a.getRingFrameCapacity(), 48000u * LoudnessAnalyzer::ringSeconds);
    EXPECT_EQ (a.getFifoFrameCount(), 58000u);
    EXPECT_EQ (a.getFreeFrameCount(), a.getRingFrameCapacity() - 1 - 58000u);
}

// A ring made smaller or larger while audio waits keeps it, in order: what comes out measures
// exactly as the same programme measured straight through. A smaller ring that the audio
// waiting would not fit is not made.
TEST (LoudnessAnalyzerRing, ARingOfAnotherSizeKeepsTheAudioWaiting)
{
    const auto programme = sequence ({ { -30.0, 1.0 }, { -14.0, 0.8 }, { -40.0, 0.6 }, { -20.0, 1.6 } });
    LoudnessAnalyzer straight, ringed;
    ASSERT_TRUE (straight.init (48000, 2));
    ASSERT_TRUE (ringed.init (48000, 2));
    straight.process (programme.data(), programme.size() / 2);

    const auto total = programme.size() / 2;
    uint64_t pushed = 0;
    const auto push = [&] (uint64_t frames)
    {
        ringed.pushSamples (programme.data() + pushed * 2, frames);
        pushed += frames;
    };

    push (72000);
    const auto fullSize = ringed.getRingFrameCapacity();
    ringed.setBacklogLimit (std::chrono::milliseconds (1000));
    ringed.fitRingToBacklog();
    EXPECT_EQ (ringed.getRingFrameCapacity(), fullSize) << "1.5 s waiting does not fit a ring of 1.25 s";

    EXPECT_EQ (ringed.drainAndProcess (33600), 33600);
    ringed.setBacklogLimit (std::chrono::milliseconds (1000));
    ringed.fitRingToBacklog();
    EXPECT_LT (ringed.getRingFrameCapacity(), 48000u * 2);
    EXPECT_EQ (ringed.getFifoFrameCount(), 72000u - 33600u);

    // Through the wrap of the small ring, then grown back with audio waiting.
    while (pushed < total / 2)
    {
        push (std::min<uint64_t> (ringed.getFreeFrameCount(), std::min<uint64_t> (7000, total / 2 - pushed)));
        ringed.drainAndProcess (5000);
    }
    ringed.setBacklogLimit (std::chrono::milliseconds (0));
    ringed.fitRingToBacklog();
    EXPECT_EQ (ringed.getRingFrameCapacity(), fullSize);
    push (total - pushed);
    while (ringed.drainAndProcess (4800) > 0) {}

    EXPECT_EQ (ringed.getDroppedFrameCount(), 0u);
    EXPECT_EQ (ringed.getMeasuredFrameCount(), straight.getMeasuredFrameCount());
    straight.flush();
    const auto expected = straight.getReadings(), got = ringed.getReadings();
    EXPECT_EQ (got.integratedLufs, expected.integratedLufs);
    EXPECT_EQ (got.truePeakDb, expected.truePeakDb);
    EXPECT_EQ (got.maxMomentaryLufs, expected.maxMomentaryLufs);
    EXPECT_EQ (got.maxShortTermLufs, expected.maxShortTermLufs);
    EXPECT_EQ (got.momentaryLufs, expected.momentaryLufs);
}

// Frames around the wrap arrive intact, for any channel count (7 here).
TEST (LoudnessAnalyzerRing, FramesSurviveTheWrapIntact)
{
    constexpr uint32_t channels = 7;
    constexpr uint64_t frames = 1000;
    LoudnessAnalyzer a;
    ASSERT_TRUE (a.init (48000, channels));

    Signal block (frames * channels);
    for (int n = 0; n < 300; ++n)
    {
        const auto left = 0.001f * (float) (n % 500 + 1), right = 0.5f * left;
        for (uint64_t f = 0; f < frames; ++f)
            for (uint32_t c = 0; c < channels; ++c)
                block[f * channels + c] = c == 0 ? left : (c == 1 ? -right : 0.9f);

        a.pushSamples (block.data(), frames);
        ASSERT_EQ (a.drainAndProcess (frames), (int) frames) << "block " << n;
        ASSERT_NEAR (a.getReadings().peakLeftDb, 20.0 * std::log10 (left), 1e-4) << "block " << n;
        ASSERT_NEAR (a.getReadings().peakRightDb, 20.0 * std::log10 (right), 1e-4) << "block " << n;
    }
}

struct DrainCase { const char* name; uint32_t channels; uint64_t waitingFrames, limit; int expected; };

void PrintTo (const DrainCase& c, std::ostream* os) { *os << c.name; }

class DrainLimits : public ::testing::TestWithParam<DrainCase> {};

TEST_P (DrainLimits, TakesAtMostTheLimitAndTheScratchBlock)
{
    const auto& c = GetParam();
    LoudnessAnalyzer a;
    ASSERT_TRUE (a.init (48000, c.channels));

    const Signal waiting (c.waitingFrames * c.channels, 0.25f);
    a.pushSamples (waiting.data(), c.waitingFrames);
    ASSERT_EQ (a.getFifoFrameCount(), c.waitingFrames);

    EXPECT_EQ (a.drainAndProcess (c.limit), c.expected);
    EXPECT_EQ (a.getFifoFrameCount(), c.waitingFrames - (uint64_t) c.expected);
    EXPECT_EQ (a.getReadings().peakLeftDb, c.expected > 0 ? 20.0 * std::log10 (0.25) : LoudnessAnalyzer::noValue);
}

INSTANTIATE_TEST_SUITE_P (Ring, DrainLimits, ::testing::Values (
    DrainCase { "LimitBelowWaiting", 2, 5000, 1600, 1600 },
    DrainCase { "WaitingBelowLimit", 2, 1000, 1600, 1000 },
    DrainCase { "StereoCappedAt96000Samples", 2, 50000, 100000, 48000 },
    DrainCase { "MonoCappedAt96000Samples", 1, 100000, 100000, 96000 },
    DrainCase { "SevenChannelsCappedToWholeFrames", 7, 20000, 20000, 13714 },
    DrainCase { "HugeLimitDoesNotOverflow", 2, 5000, std::numeric_limits<uint64_t>::max(), 5000 },
    DrainCase { "EmptyRing", 2, 0, 1600, 0 },
    DrainCase { "LimitZero", 2, 5000, 0, 0 }),
    [] (const auto& info) { return std::string (info.param.name); });
