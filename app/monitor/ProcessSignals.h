#pragma once

#include <juce_core/juce_core.h>

#include <functional>

/** Brings SIGINT, SIGTERM and SIGHUP to the message thread.

    The handlers only write one byte to a pipe (async-signal-safe); the message loop watches
    the pipe's other end and calls onStop (SIGINT, SIGTERM) or onReopen (SIGHUP) there. One
    instance per process; the previous handlers come back when it goes. Create and destroy
    it on the message thread, after the message manager exists.
*/
class ProcessSignals
{
public:
    ProcessSignals (std::function<void()> onStop, std::function<void()> onReopen);
    ~ProcessSignals();

    /** False when the pipe or a handler could not be set up. */
    bool isInstalled() const noexcept  { return installed; }

private:
    void readPending();

    std::function<void()> stopCallback, reopenCallback;
    int pipeEnds[2] { -1, -1 };
    bool installed = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ProcessSignals)
};
