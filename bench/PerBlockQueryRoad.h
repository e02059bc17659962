#pragma once

#include <benchmark/benchmark.h>
#include <ebur128.h>

#include <cstdint>

/** The measurement road before the reading grid, kept as the benchmarks' baseline: libebur128
    asked for momentary, short-term and integrated loudness on every block, and for loudness
    range and true peak on every 50th. */
inline void measureQueryingEveryBlock (ebur128_state* st, const float* block, size_t frames, unsigned channels,
                                       uint64_t blockNumber)
{
    ebur128_add_frames_float (st, block, frames);
    double m = 0, s = 0, i = 0;
    ebur128_loudness_momentary (st, &m);
    ebur128_loudness_shortterm (st, &s);
    ebur128_loudness_global (st, &i);
    benchmark::DoNotOptimize (m + s + i);

    if (blockNumber % 50 != 0)
        return;

    double r = 0, highest = 0;
    ebur128_loudness_range (st, &r);
    for (unsigned c = 0; c < channels; ++c)
    {
        double v = 0;
        if (ebur128_true_peak (st, c, &v) == EBUR128_SUCCESS && v > highest)
            highest = v;
    }
    benchmark::DoNotOptimize (r + highest);
}
