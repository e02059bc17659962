#include "ServiceNotifier.h"

#include <systemd/sd-daemon.h>

ServiceNotifier::ServiceNotifier()
{
    uint64_t intervalUs = 0;
    watched = sd_watchdog_enabled (0, &intervalUs) > 0;
}

void ServiceNotifier::ready() const
{
    sd_notify (0, "READY=1\nSTATUS=Measuring");
}

void ServiceNotifier::alive() const
{
    if (watched)
        sd_notify (0, "WATCHDOG=1");
}

void ServiceNotifier::stopping() const
{
    sd_notify (0, "STOPPING=1");
}
