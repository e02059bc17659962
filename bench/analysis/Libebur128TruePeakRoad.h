#pragma once

#include "analysis/Silence.h"

#include <benchmark/benchmark.h>
#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

/** The analyzer's road before it had a true-peak meter of its own, kept as the benchmarks'
    baseline: libebur128 with every mode flag (its true peak included), fed in runs that end on
    the 10 ms grid, its window queried on every step, integrated every 100 ms, range and true
    peak every 500 ms; the analyzer's own sample peak and quiet-frame scans on every block. */
class Libebur128TruePeakRoad
{
public:
    Libebur128TruePeakRoad (unsigned rate, unsigned numChannels)
        : channels (numChannels), stepFrames (rate / 100), st (ebur128_init (numChannels, rate, 127)) {}

    ~Libebur128TruePeakRoad()   { ebur128_destroy (&st); }

    void process (const float* interleaved, uint64_t frames)
    {
        scanPeaksAndQuiet (interleaved, frames);

        while (frames > 0)
        {
            const auto priming = primingLeft > 0;
            const auto run = std::min ({ frames, stepFrames - intoStep, priming ? primingLeft : frames });
            ebur128_add_frames_float (st, interleaved, (size_t) run);
            for (unsigned c = 0; c < channels; ++c)
            {
                double v = 0;
                (priming ? ebur128_prev_sample_peak : ebur128_prev_true_peak) (st, c, &v);
                truePeak = std::max (truePeak, v);
            }
            primingLeft -= priming ? run : 0;
            interleaved += run * channels;
            frames -= run;
            intoStep += run;
            if (intoStep == stepFrames)
                readAtStep();
        }
    }

private:
    void scanPeaksAndQuiet (const float* interleaved, uint64_t frames)
    {
        float maxima[8] = {};
        for (uint64_t i = 0; i < frames; ++i)
            for (unsigned c = 0; c < std::min (channels, 8u); ++c)
                maxima[c] = std::max (maxima[c], std::abs (interleaved[i * channels + c]));
        benchmark::DoNotOptimize (maxima);

        for (uint64_t i = frames; i-- > 0;)
            for (unsigned c = 0; c < channels; ++c)
                if (std::abs (interleaved[i * channels + c]) > Silence::thresholdLinear)
                    return;
    }

    void readAtStep()
    {
        intoStep = 0;
        ++steps;
        double window = 0;
        ebur128_loudness_window (st, 10, &window);
        benchmark::DoNotOptimize (std::pow (10.0, (window + 0.691) / 10.0));

        if (steps % 10 == 0)
        {
            double integrated = 0;
            ebur128_loudness_global (st, &integrated);
            benchmark::DoNotOptimize (integrated);
        }
        if (steps % 50 == 0)
        {
            double range = 0;
            ebur128_loudness_range (st, &range);
            benchmark::DoNotOptimize (range + std::log10 (truePeak));
        }
    }

    unsigned channels;
    uint64_t stepFrames, intoStep = 0, steps = 0, primingLeft = 12;
    double truePeak = 0;
    ebur128_state* st;
};
