#pragma once

#include <juce_events/juce_events.h>

#include <functional>

/** Brings SIGINT, SIGTERM and SIGHUP to the message thread, and ignores SIGPIPE (a write to a
    reader that left fails with EPIPE instead).

    The handlers only set a lock-free atomic (async-signal-safe); a timer on the message thread
    polls it and calls onStop (SIGINT, SIGTERM) or onReopen (SIGHUP) there. A timer rather than
    a watched pipe: JUCE drains its whole message queue before it looks at other descriptors
    again, so a steady stream of posted work (resets over HTTP) could keep a pipe unread, while
    the timer's messages queue up fairly among the rest. One instance per process; the previous
    handlers come back when it goes. Create and destroy it on the message thread.
*/
class ProcessSignals final : private juce::Timer
{
public:
    static constexpr int pollIntervalMs = 50;

    ProcessSignals (std::function<void()> onStop, std::function<void()> onReopen);
    ~ProcessSignals() override;

    /** False when a handler could not be installed. */
    bool isInstalled() const noexcept  { return installed; }

private:
    void timerCallback() override;

    std::function<void()> stopCallback, reopenCallback;
    bool installed = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ProcessSignals)
};
