#include "Draining.h"

#include <chrono>

namespace halvarin::test
{
uint64_t drainUntil (LoudnessAnalyzer& analyzer, const std::function<bool()>& done, int timeoutMs)
{
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
    uint64_t total = 0;
    while (juce::Time::getMillisecondCounter() < deadline)
    {
        const bool finished = done();   // asked first, so nothing pushed before it is left behind
        const auto channels = analyzer.getNumChannels();
        const int got = channels > 0 ? analyzer.drainAndProcess (LoudnessAnalyzer::drainCapacity / (size_t) channels) : 0;
        total += (uint64_t) got;
        if (got == 0)
        {
            if (finished && analyzer.getFifoFrameCount() == 0)
                break;
            juce::Thread::sleep (2);
        }
    }
    return total;
}

PacedDrain::PacedDrain (std::vector<LoudnessAnalyzer*> analyzersToDrain)
    : analyzers (std::move (analyzersToDrain)), measured (new std::atomic<uint64_t>[analyzers.size()])
{
    for (size_t i = 0; i < analyzers.size(); ++i)
        measured[i].store (0);

    thread = std::thread ([this]
    {
        using clock = std::chrono::steady_clock;
        const auto tick = std::chrono::microseconds (1000000 / 30);
        auto next = clock::now();

        while (! stopping.load())
        {
            next += tick;
            std::this_thread::sleep_until (next);
            for (size_t i = 0; i < analyzers.size(); ++i)
                if (const auto rate = analyzers[i]->getSampleRate(); rate > 0)
                    measured[i] += (uint64_t) analyzers[i]->drainAndProcess (rate / 30);
        }
    });
}

PacedDrain::~PacedDrain()
{
    stopping.store (true);
    thread.join();
}
}
