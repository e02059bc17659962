#pragma once

#include <juce_core/juce_core.h>

/** Tells systemd how the monitor is doing, when it runs as a notify service: ready once it
    serves, alive at each snapshot in which the measuring went on (so a monitor whose measuring
    hangs stops feeding the watchdog and is restarted), and stopping. Outside systemd (no
    NOTIFY_SOCKET) every call does nothing. Message thread.
*/
class ServiceNotifier
{
public:
    ServiceNotifier();

    void ready() const;
    void alive() const;
    void stopping() const;

    /** Whether systemd watches the process (WatchdogSec of the unit). */
    bool isWatched() const noexcept   { return watched; }

private:
    bool watched = false;

    JUCE_DECLARE_NON_COPYABLE (ServiceNotifier)
};
