#include "ProcessSignals.h"

#include <juce_events/juce_events.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace
{
    constexpr char stopByte = 's';
    constexpr char reopenByte = 'r';
    constexpr std::array<int, 3> handledSignals { SIGINT, SIGTERM, SIGHUP };

    // Read by the handlers, so a plain int that is written before they are installed.
    volatile int signalPipeWriteEnd = -1;
    std::array<struct sigaction, handledSignals.size()> previousActions {};

    extern "C" void forwardSignal (int signalNumber)
    {
        const auto savedErrno = errno;
        const char byte = signalNumber == SIGHUP ? reopenByte : stopByte;
        // A full pipe already holds a byte of each kind that matters: dropping this one is fine.
        [[maybe_unused]] const auto written = ::write (signalPipeWriteEnd, &byte, 1);
        errno = savedErrno;
    }
}

ProcessSignals::ProcessSignals (std::function<void()> onStop, std::function<void()> onReopen)
    : stopCallback (std::move (onStop)), reopenCallback (std::move (onReopen))
{
    jassert (signalPipeWriteEnd < 0);

    if (::pipe2 (pipeEnds, O_CLOEXEC | O_NONBLOCK) != 0)
        return;

    signalPipeWriteEnd = pipeEnds[1];
    juce::LinuxEventLoop::registerFdCallback (pipeEnds[0], [this] (int) { readPending(); });

    installed = true;
    for (size_t i = 0; i < handledSignals.size(); ++i)
    {
        struct sigaction action {};
        action.sa_handler = forwardSignal;
        sigemptyset (&action.sa_mask);
        action.sa_flags = SA_RESTART;
        installed = sigaction (handledSignals[i], &action, &previousActions[i]) == 0 && installed;
    }
}

ProcessSignals::~ProcessSignals()
{
    if (pipeEnds[0] < 0)
        return;

    for (size_t i = 0; i < handledSignals.size(); ++i)
        sigaction (handledSignals[i], &previousActions[i], nullptr);

    juce::LinuxEventLoop::unregisterFdCallback (pipeEnds[0]);
    signalPipeWriteEnd = -1;
    ::close (pipeEnds[0]);
    ::close (pipeEnds[1]);
}

void ProcessSignals::readPending()
{
    bool stop = false, reopen = false;
    std::array<char, 64> bytes {};

    for (;;)
    {
        const auto count = ::read (pipeEnds[0], bytes.data(), bytes.size());
        if (count <= 0)
            break;

        for (ssize_t i = 0; i < count; ++i)
        {
            stop   = stop   || bytes[(size_t) i] == stopByte;
            reopen = reopen || bytes[(size_t) i] == reopenByte;
        }
    }

    if (reopen && reopenCallback != nullptr)
        reopenCallback();
    if (stop && stopCallback != nullptr)
        stopCallback();
}
