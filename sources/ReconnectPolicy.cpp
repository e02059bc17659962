#include "ReconnectPolicy.h"

#include <algorithm>
#include <cmath>

double ReconnectPolicy::delayForAttempt (int attempt) noexcept
{
    return delayForAttempt (attempt, firstDelaySeconds, maxDelaySeconds);
}

double ReconnectPolicy::delayForAttempt (int attempt, double firstDelay, double maxDelay) noexcept
{
    const auto doublings = std::clamp (attempt, 1, 31) - 1;
    return std::min (maxDelay, firstDelay * std::ldexp (1.0, doublings));
}

double ReconnectPolicy::failed (double nowSeconds)
{
    if (! reconnecting)
    {
        reconnecting = true;
        attempt = 0;
        ++episodes;

        const bool cameBackLately = recoveredAt >= 0.0 && nowSeconds - recoveredAt < stableSeconds;
        if (! cameBackLately)
            step = 0;
    }

    ++attempt;
    step = std::min (step + 1, 31);
    const auto delay = delayForAttempt (step, firstDelaySetting, maxDelaySetting);
    nextAttemptAt = nowSeconds + delay;
    return delay;
}

void ReconnectPolicy::recovered (double nowSeconds) noexcept
{
    if (! reconnecting)
        return;

    reconnecting = false;
    attempt = 0;
    recoveredAt = nowSeconds;
}
