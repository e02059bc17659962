#include "analysis/LoudnessAnalyzer.h"

#include <benchmark/benchmark.h>
#include <vector>

static void processBlock (benchmark::State& state)
{
    LoudnessAnalyzer a;
    a.init (48000, 2);
    std::vector<float> block (512 * 2, 0.1f);
    for (auto _ : state)
        a.process (block.data(), 512);
}
BENCHMARK (processBlock);
