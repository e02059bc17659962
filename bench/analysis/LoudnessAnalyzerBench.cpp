#include "analysis/LoudnessAnalyzer.h"
#include "bench/PerBlockQueryRoad.h"
#include "bench/analysis/Libebur128TruePeakRoad.h"

#include <benchmark/benchmark.h>
#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <map>
#include <memory>
#include <utility>
#include <vector>

// Every benchmark measures blocks of a 1 kHz sine at -23 dBFS, 48 kHz. Counters:
//   realtime   seconds of audio measured per second of one core (a multiple of real time)
//   blockShare CPU time of one block as a share of the block's own duration
//   vsRaw      CPU time per block against raw libebur128 on the same blocks, measured earlier in
//              the same run (below 1.00: cheaper)
//   vsOldRoad  the same against the analyzer's road before its own true-peak meter
//              (Libebur128TruePeakRoad), measured earlier in the same run
//   coreShare  percent of one core that keeps up with the audio in real time
// The raw libebur128 baseline is the measurement as it was before the reading grid (mode 127,
// the three loudness queries every block, loudness range and true peak every 50th block);
// process() reads on a 10 ms grid of audio time instead.

namespace
{
    constexpr double rate = 48000.0;

    std::vector<float> signal (int64_t frames, int64_t channels)
    {
        std::vector<float> s ((size_t) (frames * channels));
        for (int64_t i = 0; i < frames; ++i)
            for (int64_t c = 0; c < channels; ++c)
                s[(size_t) (i * channels + c)] = (float) (0.0708 * std::sin (2.0 * juce::MathConstants<double>::pi * 1000.0 * (double) i / rate));
        return s;
    }

    double threadCpuSeconds()
    {
        timespec t {};
        clock_gettime (CLOCK_THREAD_CPUTIME_ID, &t);
        return (double) t.tv_sec + 1e-9 * (double) t.tv_nsec;
    }

    std::map<std::pair<int64_t, int64_t>, double>& rawCpuPerBlock()
    {
        static std::map<std::pair<int64_t, int64_t>, double> m;
        return m;
    }

    // Keyed by (frames, channels x sources).
    std::map<std::pair<int64_t, int64_t>, double>& oldRoadCpuPerBlock()
    {
        static std::map<std::pair<int64_t, int64_t>, double> m;
        return m;
    }

    enum class Role { rawBaseline, oldRoad, measured, split };

    // sources: blocks measured per iteration, compared only with baselines of as many.
    void setCounters (benchmark::State& state, int64_t frames, double cpuSeconds, Role role, int64_t sources = 1)
    {
        const auto audioSeconds = (double) frames / rate;
        const auto iterations = (double) state.iterations();
        state.counters["realtime"] = benchmark::Counter (iterations * audioSeconds, benchmark::Counter::kIsRate);
        state.counters["blockShare"] = benchmark::Counter (iterations * audioSeconds,
                                                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);

        const auto perBlock = cpuSeconds / std::max (1.0, iterations);
        state.counters["coreShare"] = 100.0 * perBlock / audioSeconds;
        const auto key = std::make_pair (state.range (0), state.range (1) * sources);
        if (role == Role::rawBaseline)
            rawCpuPerBlock()[key] = perBlock;
        else if (role == Role::oldRoad)
            oldRoadCpuPerBlock()[key] = perBlock;

        if (role == Role::rawBaseline || role == Role::split)
            return;
        if (const auto raw = rawCpuPerBlock().find (key); raw != rawCpuPerBlock().end() && raw->second > 0)
            state.counters["vsRaw"] = perBlock / raw->second;
        if (const auto old = oldRoadCpuPerBlock().find (key); role == Role::measured && old != oldRoadCpuPerBlock().end() && old->second > 0)
            state.counters["vsOldRoad"] = perBlock / old->second;
    }

    // A second of audio cycled through in blocks, so the per-block cost includes the every-50th work.
    struct Blocks
    {
        Blocks (int64_t frames, int64_t channels) : frames (frames), channels (channels),
                                                    audio (signal ((int64_t) rate * 2, channels)) {}

        const float* next()
        {
            const auto* b = audio.data() + offset * channels;
            offset += frames;
            if ((offset + frames) * channels > (int64_t) audio.size())
                offset = 0;
            return b;
        }

        int64_t frames, channels, offset = 0;
        std::vector<float> audio;
    };
}

static void rawLibebur128 (benchmark::State& state)
{
    const auto frames = state.range (0), channels = state.range (1);
    auto* st = ebur128_init ((unsigned) channels, (unsigned long) rate, 127);
    Blocks blocks (frames, channels);
    uint32_t count = 0;
    const auto start = threadCpuSeconds();

    for (auto _ : state)
    {
        measureQueryingEveryBlock (st, blocks.next(), (size_t) frames, (unsigned) channels, ++count);
    }

    const auto cpu = threadCpuSeconds() - start;
    ebur128_destroy (&st);
    setCounters (state, frames, cpu, Role::rawBaseline);
}

// Where libebur128's time goes: feeding it alone under each set of mode flags, no queries.
static void libebur128Feed (benchmark::State& state)
{
    const auto frames = state.range (0), channels = state.range (1);
    auto* st = ebur128_init ((unsigned) channels, (unsigned long) rate, (int) state.range (2));
    Blocks blocks (frames, channels);
    const auto start = threadCpuSeconds();

    for (auto _ : state)
        ebur128_add_frames_float (st, blocks.next(), (size_t) frames);

    const auto cpu = threadCpuSeconds() - start;
    ebur128_destroy (&st);
    setCounters (state, frames, cpu, Role::split);
}

// 127 every flag; 95 without true peak; 79 without either peak (the analyzer's); 15 without peaks
// or histogram; 69 without loudness range either; 65 momentary and histogram only; 1 momentary only.
BENCHMARK (libebur128Feed)->ArgNames ({ "frames", "channels", "mode" })
    ->Args ({ 512, 2, 127 })->Args ({ 512, 2, 95 })->Args ({ 512, 2, 79 })->Args ({ 512, 2, 15 })
    ->Args ({ 512, 2, 69 })->Args ({ 512, 2, 65 })->Args ({ 512, 2, 1 })
    ->Args ({ 512, 8, 127 })->Args ({ 512, 8, 95 })->Args ({ 512, 8, 79 })->Args ({ 512, 8, 15 });

// The true-peak meter alone on each path (0 SSE2, 1 AVX2/FMA), against libebur128's feed with and
// without EBUR128_MODE_TRUE_PEAK above.
static void truePeakMeter (benchmark::State& state)
{
    const auto frames = state.range (0), channels = state.range (1);
    TruePeakMeter meter;
    meter.prepare ((uint32_t) rate, (uint32_t) channels);
    if (! meter.setPath (state.range (2) == 1 ? TruePeakMeter::Path::avx2 : TruePeakMeter::Path::sse2))
    {
        state.SkipWithError ("this processor has no AVX2/FMA");
        return;
    }
    Blocks blocks (frames, channels);
    const auto start = threadCpuSeconds();

    for (auto _ : state)
        meter.process (blocks.next(), (uint64_t) frames, true);

    benchmark::DoNotOptimize (meter.getHighestPeak());
    setCounters (state, frames, threadCpuSeconds() - start, Role::split);
}

BENCHMARK (truePeakMeter)->ArgNames ({ "frames", "channels", "avx2" })
    ->Args ({ 512, 2, 0 })->Args ({ 512, 2, 1 })->Args ({ 512, 8, 0 })->Args ({ 512, 8, 1 });

static void libebur128TruePeakRoad (benchmark::State& state)
{
    const auto frames = state.range (0), channels = state.range (1);
    Libebur128TruePeakRoad road ((unsigned) rate, (unsigned) channels);
    Blocks blocks (frames, channels);
    const auto start = threadCpuSeconds();

    for (auto _ : state)
        road.process (blocks.next(), (uint64_t) frames);

    setCounters (state, frames, threadCpuSeconds() - start, Role::oldRoad);
}

static void process (benchmark::State& state)
{
    const auto frames = state.range (0), channels = state.range (1);
    LoudnessAnalyzer a;
    a.init ((uint32_t) rate, (uint32_t) channels);
    Blocks blocks (frames, channels);

    const auto start = threadCpuSeconds();

    for (auto _ : state)
        a.process (blocks.next(), (uint64_t) frames);

    const auto cpu = threadCpuSeconds() - start;
    benchmark::DoNotOptimize (a.getReadings().integratedLufs);
    setCounters (state, frames, cpu, Role::measured);
}

// The stream road: a decoder-sized push and the timer's drain of the same block.
static void pushAndDrain (benchmark::State& state)
{
    const auto frames = state.range (0), channels = state.range (1);
    LoudnessAnalyzer a;
    a.init ((uint32_t) rate, (uint32_t) channels);
    Blocks blocks (frames, channels);

    const auto start = threadCpuSeconds();

    for (auto _ : state)
    {
        a.pushSamples (blocks.next(), (uint64_t) frames);
        benchmark::DoNotOptimize (a.drainAndProcess ((uint64_t) frames));
    }

    setCounters (state, frames, threadCpuSeconds() - start, Role::measured);
}

// Device-sized blocks (512 and 64 frames) and the strip timer's 1/30 s block, stereo and 8 channels.
#define HALVARIN_BLOCKS(name) BENCHMARK (name)->ArgNames ({ "frames", "channels" }) \
    ->Args ({ 512, 2 })->Args ({ 64, 2 })->Args ({ 512, 8 })->Args ({ 64, 8 })->Args ({ 1600, 2 })

HALVARIN_BLOCKS (rawLibebur128);
HALVARIN_BLOCKS (libebur128TruePeakRoad);
HALVARIN_BLOCKS (process);
HALVARIN_BLOCKS (pushAndDrain);

// A wall of 16 eight-channel sources at 512-frame blocks, one block each per iteration: coreShare
// is the share of one core the whole wall takes, the old road first, then the analyzer.
constexpr int wallSources = 16;

static void wallOfOldRoads (benchmark::State& state)
{
    const auto frames = state.range (0), channels = state.range (1);
    std::vector<std::unique_ptr<Libebur128TruePeakRoad>> roads;
    for (int i = 0; i < wallSources; ++i)
        roads.push_back (std::make_unique<Libebur128TruePeakRoad> ((unsigned) rate, (unsigned) channels));
    Blocks blocks (frames, channels);
    const auto start = threadCpuSeconds();

    for (auto _ : state)
    {
        const auto* block = blocks.next();
        for (auto& road : roads)
            road->process (block, (uint64_t) frames);
    }

    setCounters (state, frames, threadCpuSeconds() - start, Role::oldRoad, wallSources);
}

static void wallOfAnalyzers (benchmark::State& state)
{
    const auto frames = state.range (0), channels = state.range (1);
    std::vector<std::unique_ptr<LoudnessAnalyzer>> analyzers;
    for (int i = 0; i < wallSources; ++i)
    {
        analyzers.push_back (std::make_unique<LoudnessAnalyzer>());
        analyzers.back()->init ((uint32_t) rate, (uint32_t) channels);
    }
    Blocks blocks (frames, channels);
    const auto start = threadCpuSeconds();

    for (auto _ : state)
    {
        const auto* block = blocks.next();
        for (auto& a : analyzers)
            a->process (block, (uint64_t) frames);
    }

    setCounters (state, frames, threadCpuSeconds() - start, Role::measured, wallSources);
}

BENCHMARK (wallOfOldRoads)->ArgNames ({ "frames", "channels" })->Args ({ 512, 8 });
BENCHMARK (wallOfAnalyzers)->ArgNames ({ "frames", "channels" })->Args ({ 512, 8 });
