#pragma once

#include "sources/LoudnessSource.h"

#include <juce_events/juce_events.h>

#include <functional>
#include <memory>
#include <vector>

/** Looks at every source of one registry a few times a second (see SourceWatch): judges its
    health and brings back what failed. It runs on a juce::Timer, so wherever a message loop
    runs, with or without a window. Message thread only.
*/
class SourceSupervisor : private juce::Timer
{
public:
    static constexpr int tickHz = 4;

    /** Clock time in seconds, non-decreasing. */
    using Clock = std::function<double()>;

    /** Watches the sources of the list it is given (which outlives it); onRenamed is told with
        a source's index when its name changed on its own. Without a clock, real time. */
    SourceSupervisor (const std::vector<std::unique_ptr<LoudnessSource>>& sources,
                      std::function<void (int)> onRenamed, Clock clock = {});
    ~SourceSupervisor() override;

    /** No more looks or reconnects (the registry is stopping). */
    void stop();

private:
    void timerCallback() override;

    const std::vector<std::unique_ptr<LoudnessSource>>& sources;
    const std::function<void (int)> onRenamed;
    const Clock clock;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SourceSupervisor)
};
