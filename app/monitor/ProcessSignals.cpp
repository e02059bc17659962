#include "ProcessSignals.h"

#include <array>
#include <atomic>
#include <csignal>

namespace
{
    constexpr int stopBit = 1, reopenBit = 2;
    constexpr std::array<int, 3> handledSignals { SIGINT, SIGTERM, SIGHUP };

    std::atomic<int> pendingSignals { 0 };
    static_assert (std::atomic<int>::is_always_lock_free, "touched by signal handlers");

    std::array<struct sigaction, handledSignals.size()> previousActions {};
    struct sigaction previousPipeAction {};
}

// A C handler of this file's own: a namespace gives a function of C linkage no internal linkage.
extern "C" {
static void noteSignal (int signalNumber)
{
    pendingSignals.fetch_or (signalNumber == SIGHUP ? reopenBit : stopBit, std::memory_order_relaxed);
}
}

ProcessSignals::ProcessSignals (std::function<void()> onStop, std::function<void()> onReopen)
    : stopCallback (std::move (onStop)), reopenCallback (std::move (onReopen))
{
    pendingSignals.store (0, std::memory_order_relaxed);

    installed = true;
    for (size_t i = 0; i < handledSignals.size(); ++i)
    {
        struct sigaction action {};
        action.sa_handler = noteSignal;
        sigemptyset (&action.sa_mask);
        action.sa_flags = SA_RESTART;
        installed = sigaction (handledSignals[i], &action, &previousActions[i]) == 0 && installed;
    }

    // A reader that went away (a log on a closed pipe, a scraper that hung up) is a failed
    // write to count, not the end of the process.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset (&ignore.sa_mask);
    installed = sigaction (SIGPIPE, &ignore, &previousPipeAction) == 0 && installed;

    startTimer (pollIntervalMs);
}

ProcessSignals::~ProcessSignals()
{
    stopTimer();
    for (size_t i = 0; i < handledSignals.size(); ++i)
        sigaction (handledSignals[i], &previousActions[i], nullptr);
    sigaction (SIGPIPE, &previousPipeAction, nullptr);
}

void ProcessSignals::timerCallback()
{
    const auto pending = pendingSignals.exchange (0, std::memory_order_relaxed);

    if ((pending & reopenBit) != 0 && reopenCallback != nullptr)
        reopenCallback();
    if ((pending & stopBit) != 0 && stopCallback != nullptr)
        stopCallback();
}
