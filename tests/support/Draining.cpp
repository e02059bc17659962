#include "Draining.h"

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
}
