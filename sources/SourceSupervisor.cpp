#include "SourceSupervisor.h"

SourceSupervisor::SourceSupervisor (const std::vector<std::unique_ptr<LoudnessSource>>& sourcesToWatch,
                                    std::function<void (int)> renamed, Clock clockToUse)
    : sources (sourcesToWatch), onRenamed (std::move (renamed)),
      clock (clockToUse != nullptr ? std::move (clockToUse) : Clock ([] { return juce::Time::getMillisecondCounterHiRes() * 0.001; }))
{
    startTimerHz (tickHz);
}

SourceSupervisor::~SourceSupervisor()
{
    stopTimer();
}

void SourceSupervisor::stop()
{
    stopTimer();
}

void SourceSupervisor::timerCallback()
{
    const auto now = clock();

    // The size is read again each time: a listener told of a rename may change the list.
    for (size_t i = 0; i < sources.size(); ++i)
    {
        auto& source = *sources[i];
        source.supervise (now);
        if (source.takeNameChange() && onRenamed != nullptr)
            onRenamed ((int) i);
    }
}
