#pragma once

#include "analysis/LoudnessAnalyzer.h"

#include <functional>

namespace halvarin::test
{
    /** Drains the analyzer as fast as it fills until done() holds and the ring is empty, or the
        time runs out. Returns the frames measured. */
    uint64_t drainUntil (LoudnessAnalyzer& analyzer, const std::function<bool()>& done, int timeoutMs);
}
