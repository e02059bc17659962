#include "analysis/TruePeakMeter.h"

#include <ebur128.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace
{
    using Signal = std::vector<float>;
    constexpr double pi = juce::MathConstants<double>::pi;
    constexpr double silent = -std::numeric_limits<double>::infinity();

    double toDb (double linear) { return 20.0 * std::log10 (linear); }

    // A sine at a fraction of the rate with 10 ms linear fades, the same on every channel.
    Signal fadedTone (uint32_t rate, double frequency, double amplitude, double phaseDegrees, uint32_t channels)
    {
        const uint64_t frames = rate / 2, fade = rate / 100;
        Signal out (frames * channels);
        for (uint64_t i = 0; i < frames; ++i)
        {
            const auto gain = std::min ({ 1.0, (double) i / (double) fade, (double) (frames - 1 - i) / (double) fade });
            const auto v = (float) (gain * amplitude * std::sin (2.0 * pi * frequency * (double) i / rate + phaseDegrees * pi / 180.0));
            std::fill_n (out.begin() + (std::ptrdiff_t) (i * channels), channels, v);
        }
        return out;
    }

    // Silence, then a step to a level that stays: ringing on both sides of the edge.
    Signal dcStep (float level, uint32_t channels)
    {
        Signal out (4000 * channels, 0.0f);
        std::fill (out.begin() + 1000 * channels, out.end(), level);
        return out;
    }

    Signal noise (uint64_t frames, uint32_t channels, float amplitude, int seed)
    {
        juce::Random random (seed);
        Signal out (frames * channels);
        for (auto& v : out)
            v = amplitude * (2.0f * random.nextFloat() - 1.0f);
        return out;
    }

    std::vector<float> meterPeaks (const Signal& signal, uint32_t rate, uint32_t channels, uint64_t blockFrames,
                                   TruePeakMeter::Path path = TruePeakMeter::fastestPath())
    {
        TruePeakMeter meter;
        meter.prepare (rate, channels);
        EXPECT_TRUE (meter.setPath (path));
        const auto frames = signal.size() / channels;
        for (uint64_t start = 0; start < frames; start += blockFrames)
            meter.process (signal.data() + start * channels, std::min (blockFrames, frames - start), true);

        std::vector<float> peaks;
        for (uint32_t c = 0; c < channels; ++c)
            peaks.push_back (meter.getPeak (c));
        return peaks;
    }

    double libebur128TruePeak (const Signal& signal, uint32_t rate, uint32_t channels)
    {
        auto* st = ebur128_init (channels, rate, EBUR128_MODE_TRUE_PEAK);
        ebur128_add_frames_float (st, signal.data(), signal.size() / channels);
        double highest = 0.0;
        for (uint32_t c = 0; c < channels; ++c)
        {
            double v = 0.0;
            ebur128_true_peak (st, c, &v);
            highest = std::max (highest, v);
        }
        ebur128_destroy (&st);
        return highest;
    }

    std::vector<TruePeakMeter::Path> pathsOfThisProcessor()
    {
        if (TruePeakMeter::fastestPath() == TruePeakMeter::Path::avx2)
            return { TruePeakMeter::Path::sse2, TruePeakMeter::Path::avx2 };
        return { TruePeakMeter::Path::sse2 };
    }
}

// Signals with a known true peak, read within the EBU's tolerance (+0.2 / -0.4 dB) of it and
// close to libebur128's own true peak of the same samples, on every path.
struct KnownPeak
{
    const char* name;
    uint32_t rate;
    std::function<Signal()> signal;
    double expectedDb;
    double belowDb, aboveDb;        // tolerance around expectedDb
    double fromLibebur128Db;        // largest difference from libebur128
};

void PrintTo (const KnownPeak& c, std::ostream* os) { *os << c.name; }

class TruePeakSignals : public ::testing::TestWithParam<KnownPeak> {};

TEST_P (TruePeakSignals, ReadTheKnownPeakAndWhatLibebur128Reads)
{
    const auto& c = GetParam();
    const auto signal = c.signal();
    const auto reference = libebur128TruePeak (signal, c.rate, 2);

    for (const auto path : pathsOfThisProcessor())
    {
        SCOPED_TRACE (path == TruePeakMeter::Path::avx2 ? "avx2" : "sse2");
        const auto peaks = meterPeaks (signal, c.rate, 2, 1024, path);
        EXPECT_EQ (peaks[0], peaks[1]) << "the same signal on both channels";

        if (c.expectedDb == silent)
        {
            EXPECT_EQ (peaks[0], 0.0f);
            continue;
        }
        const auto db = toDb (peaks[0]);
        EXPECT_GE (db, c.expectedDb - c.belowDb);
        EXPECT_LE (db, c.expectedDb + c.aboveDb);
        EXPECT_NEAR (db, toDb (reference), c.fromLibebur128Db);
    }
}

INSTANTIATE_TEST_SUITE_P (Known, TruePeakSignals, ::testing::Values (
    // Samples at +-0.707 of a full-scale sine: the peak lies between them, 3.01 dB over.
    KnownPeak { "FullScaleQuarterRate45Degrees", 48000, [] { return fadedTone (48000, 12000, 1.0, 45, 2); }, 0.0, 0.05, 0.05, 0.05 },
    KnownPeak { "Tech3341_15", 48000, [] { return fadedTone (48000, 12000, 0.50, 0.0, 2); }, -6.0, 0.4, 0.2, 0.1 },
    KnownPeak { "Tech3341_16", 48000, [] { return fadedTone (48000, 12000, 0.50, 45.0, 2); }, -6.0, 0.4, 0.2, 0.1 },
    KnownPeak { "Tech3341_17", 48000, [] { return fadedTone (48000, 8000, 0.50, 60.0, 2); }, -6.0, 0.4, 0.2, 0.1 },
    KnownPeak { "Tech3341_18", 48000, [] { return fadedTone (48000, 6000, 0.50, 67.5, 2); }, -6.0, 0.4, 0.2, 0.1 },
    KnownPeak { "Tech3341_19", 48000, [] { return fadedTone (48000, 12000, 1.41, 45.0, 2); }, 3.0, 0.4, 0.2, 0.1 },
    KnownPeak { "QuarterRateAt44100", 44100, [] { return fadedTone (44100, 11025, 0.50, 45.0, 2); }, -6.02, 0.05, 0.05, 0.1 },
    KnownPeak { "TwiceOversampledAt96000", 96000, [] { return fadedTone (96000, 24000, 0.50, 45.0, 2); }, -6.02, 0.05, 0.05, 0.1 },
    // At 192 kHz nothing is oversampled: the sample peak, 0.707 of the sine's.
    KnownPeak { "SamplePeakAt192000", 192000, [] { return fadedTone (192000, 48000, 0.50, 45.0, 2); }, -9.03, 0.01, 0.01, 0.01 },
    // The ideal reconstruction of a sampled step overshoots it by 14.1 % (+1.15 dB), 0.42 of a
    // frame after its first frame: the quarter-frame points come close below that.
    KnownPeak { "DcStep", 48000, [] { return dcStep (0.5f, 2); }, -6.02 + 1.15, 0.2, 0.05, 0.1 },
    KnownPeak { "Silence", 48000, [] { return Signal (48000 * 2, 0.0f); }, silent, 0, 0, 0 }),
    [] (const auto& info) { return std::string (info.param.name); });

// However the audio is cut into blocks (every size from 1 frame to past the meter's own chunk),
// the peaks are exactly those of one block; after reset the meter reads as a fresh one.
TEST (TruePeakMeter, EveryBlockSizeReadsWhatOneBlockReads)
{
    constexpr uint32_t channels = 3;
    auto signal = noise (1500, channels, 0.8f, 7);
    const auto step = dcStep (0.9f, channels);
    signal.insert (signal.end(), step.begin(), step.begin() + 1200 * channels);
    const auto frames = signal.size() / channels;

    for (const auto path : pathsOfThisProcessor())
    {
        SCOPED_TRACE (path == TruePeakMeter::Path::avx2 ? "avx2" : "sse2");
        const auto whole = meterPeaks (signal, 48000, channels, frames, path);
        ASSERT_GT (whole[0], 0.8f);

        for (uint64_t block = 1; block <= 600; ++block)
            ASSERT_EQ (meterPeaks (signal, 48000, channels, block, path), whole) << "blocks of " << block;

        TruePeakMeter meter;
        meter.prepare (48000, channels);
        meter.setPath (path);
        const auto loud = noise (700, channels, 1.0f, 3);
        meter.process (loud.data(), 700, true);
        meter.reset();
        meter.process (signal.data(), frames, true);
        for (uint32_t c = 0; c < channels; ++c)
            EXPECT_EQ (meter.getPeak (c), whole[c]) << "channel " << c << " after reset";
    }
}

// The SSE2 and AVX2/FMA paths differ only in rounding (FMA rounds once), on every channel count
// and rate kind.
TEST (TruePeakMeter, BothPathsAgree)
{
    if (TruePeakMeter::fastestPath() != TruePeakMeter::Path::avx2)
        GTEST_SKIP() << "this processor has no AVX2/FMA";

    for (const uint32_t rate : { 44100u, 48000u, 96000u, 192000u })
        for (const uint32_t channels : { 1u, 2u, 6u, 8u })
        {
            const auto signal = noise (5000, channels, 1.0f, (int) (rate + channels));
            const auto sse2 = meterPeaks (signal, rate, channels, 333, TruePeakMeter::Path::sse2);
            const auto avx2 = meterPeaks (signal, rate, channels, 333, TruePeakMeter::Path::avx2);
            for (uint32_t c = 0; c < channels; ++c)
                EXPECT_NEAR (avx2[c], sse2[c], 1e-6f * sse2[c]) << rate << " Hz, channel " << c << " of " << channels;
        }
}

// Frames fed uncounted fill the history and raise only the sample peaks: audio that starts at a
// steady level reads that level, where the interpolator's start from silence would ring over it.
TEST (TruePeakMeter, UncountedFramesRaiseOnlyTheSamplePeaks)
{
    const Signal steady (2000, 0.9f);
    for (const uint32_t rate : { 48000u, 96000u })
    {
        const auto priming = TruePeakMeter::primingFramesFor (rate);
        ASSERT_EQ (priming, (uint64_t) TruePeakMeter::historyFrames);

        TruePeakMeter primed, fromSilence;
        primed.prepare (rate, 1);
        fromSilence.prepare (rate, 1);
        primed.process (steady.data(), priming, false);
        primed.process (steady.data() + priming, steady.size() - priming, true);
        fromSilence.process (steady.data(), steady.size(), true);

        // The phases' float coefficients sum to 1 within rounding.
        EXPECT_NEAR (primed.getPeak (0), 0.9f, 1e-6f) << rate;
        EXPECT_EQ (primed.getSamplePeak (0), 0.9f) << rate;
        EXPECT_GT (fromSilence.getPeak (0), 0.9f * 1.01f) << rate;
    }

    EXPECT_EQ (TruePeakMeter::primingFramesFor (192000), 0u);
}

// Sample peaks since the last clear: the highest absolute sample, NaN never raising it.
TEST (TruePeakMeter, SamplePeaksSinceTheLastClear)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    TruePeakMeter meter;
    meter.prepare (48000, 2);
    const Signal first { 0.5f, -0.25f, nan, nan, -0.75f, 0.1f };
    meter.process (first.data(), 3, true);
    EXPECT_EQ (meter.getSamplePeak (0), 0.75f);
    EXPECT_EQ (meter.getSamplePeak (1), 0.25f);

    meter.clearSamplePeaks();
    const Signal second { 0.125f, nan };
    meter.process (second.data(), 1, true);
    EXPECT_EQ (meter.getSamplePeak (0), 0.125f);
    EXPECT_EQ (meter.getSamplePeak (1), 0.0f);
    EXPECT_GE (meter.getPeak (0), 0.75f) << "the true peak holds since the start";
    EXPECT_FALSE (std::isnan (meter.getHighestPeak()));
}
