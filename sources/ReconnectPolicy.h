#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>

/** When to try a failed live source again, and how many times it has needed to.

    An episode begins with the first failure after the source was live and ends when audio
    flows again; it counts once, however many attempts it takes. Attempts wait 1, 2, 4 ... s,
    at most 30 s. A source that fails again soon after it came back continues the back-off
    where the last episode left it, so a flapping server is not hit every second.

    Pure: call it from one thread, with the clock time in seconds.
*/
class ReconnectPolicy
{
public:
    static constexpr double firstDelaySeconds = 1.0;
    static constexpr double maxDelaySeconds = 30.0;
    static constexpr double stableSeconds = 30.0;   // live this long and the back-off starts over

    ReconnectPolicy() = default;

    /** The delay before the attempt-th attempt of an episode (1-based): 1, 2, 4 ... 30 s. */
    static double delayForAttempt (int attempt) noexcept;

    /** The same ladder from another first delay up to another ceiling: for a source whose every
        attempt runs a heavy helper (a video page's resolver). */
    static double delayForAttempt (int attempt, double firstDelay, double maxDelay) noexcept;

    /** Sets the ladder of later attempts (see the static delayForAttempt). */
    void setDelays (double firstDelay, double maxDelay) noexcept   { firstDelaySetting = firstDelay; maxDelaySetting = maxDelay; }

    /** The source failed or ended unexpectedly (again): opens an episode if none is open and
        schedules the next attempt; returns its delay in seconds. */
    double failed (double nowSeconds);

    /** Audio flows again: the episode, if any, is over. */
    void recovered (double nowSeconds) noexcept;

    bool isReconnecting() const noexcept           { return reconnecting; }

    /** True when an attempt is scheduled and its time has come. */
    bool isAttemptDue (double nowSeconds) const noexcept { return reconnecting && nowSeconds >= nextAttemptAt; }

    /** Clock time of the next attempt; meaningful while reconnecting. */
    double getNextAttemptTime() const noexcept     { return nextAttemptAt; }

    /** The attempt being waited for or made in the open episode (1-based); 0 outside one. */
    int getAttempt() const noexcept                { return reconnecting ? attempt : 0; }

    /** Episodes since construction: the reconnects total. */
    uint64_t getEpisodeCount() const noexcept      { return episodes; }

private:
    bool reconnecting = false;
    int attempt = 0;              // attempts in the open episode
    int step = 0;                 // rung of the back-off ladder, kept across close episodes
    double nextAttemptAt = 0.0;
    double recoveredAt = -1.0;    // < 0: never recovered
    double firstDelaySetting = firstDelaySeconds, maxDelaySetting = maxDelaySeconds;
    uint64_t episodes = 0;

    JUCE_LEAK_DETECTOR (ReconnectPolicy)
};
