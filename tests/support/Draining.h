#pragma once

#include "analysis/LoudnessAnalyzer.h"

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace halvarin::test
{
    /** Drains the analyzer as fast as it fills until done() holds and the ring is empty, or the
        time runs out. Returns the frames measured. */
    uint64_t drainUntil (LoudnessAnalyzer& analyzer, const std::function<bool()>& done, int timeoutMs);

    /** Drains analyzers the way a strip does, rate/30 frames every 1/30 s on a thread of its
        own, until it is destroyed; counts the frames each analyzer measured. */
    class PacedDrain
    {
    public:
        explicit PacedDrain (std::vector<LoudnessAnalyzer*> analyzersToDrain);
        ~PacedDrain();

        uint64_t getFramesMeasured (size_t index) const  { return measured[index].load(); }

    private:
        std::vector<LoudnessAnalyzer*> analyzers;
        std::unique_ptr<std::atomic<uint64_t>[]> measured;
        std::atomic<bool> stopping { false };
        std::thread thread;

        JUCE_DECLARE_NON_COPYABLE (PacedDrain)
    };
}
