#include "SourceHealth.h"

#include "streaming/OutsideText.h"

#include <algorithm>

namespace
{
    // The strip's palette: the level colours for live and error, the target gold's warmer
    // neighbour for the states that need a look, the label grey for the rest.
    constexpr uint32_t liveColour     = 0xff44dd44;
    constexpr uint32_t warningColour  = 0xffffaa33;
    constexpr uint32_t errorColour    = 0xffff4444;
    constexpr uint32_t quietColour    = 0xff8899aa;
}

const char* getHealthWord (HealthState state) noexcept
{
    switch (state)
    {
        case HealthState::Idle:          return "idle";
        case HealthState::Connecting:    return "connecting";
        case HealthState::Live:          return "live";
        case HealthState::Stalled:       return "stalled";
        case HealthState::Silent:        return "silent";
        case HealthState::Reconnecting:  return "reconnecting";
        case HealthState::Ended:         return "ended";
        case HealthState::Error:         return "error";
    }
    return "idle";
}

juce::String SourceHealth::getDisplayText() const
{
    if (state == HealthState::Reconnecting && reconnectAttempt > 0)
        return juce::String (getWord()) + " #" + juce::String (reconnectAttempt);

    if (state == HealthState::Error && errorText.isNotEmpty())
        return juce::String (getWord()) + ": " + errorText;

    return getWord();
}

uint32_t SourceHealth::getColourArgb() const noexcept
{
    switch (state)
    {
        case HealthState::Live:          return liveColour;
        case HealthState::Stalled:
        case HealthState::Silent:
        case HealthState::Reconnecting:  return warningColour;
        case HealthState::Error:         return errorColour;
        case HealthState::Idle:
        case HealthState::Connecting:
        case HealthState::Ended:         return quietColour;
    }
    return quietColour;
}

bool SourceHealth::dimsReadings() const noexcept
{
    // Every state in which the numbers stand still while a live one would move.
    return state == HealthState::Stalled || state == HealthState::Ended || state == HealthState::Error
        || state == HealthState::Reconnecting || state == HealthState::Idle;
}

SourceHealth SourceHealthEvaluator::update (const HealthObservation& observation, double nowSeconds)
{
    // A count that went back belongs to a new producer: it becomes the new baseline.
    const auto frames = observation.framesDelivered;
    const auto newFrames = frames >= lastFrames ? frames - lastFrames : 0;
    lastFrames = frames;

    const bool nowDelivering = observation.phase == ProducerPhase::Delivering && ! observation.reconnecting;

    if (nowDelivering && ! delivering)
    {
        // A new run of delivery: it gets stallSeconds to start before it counts as stalled.
        anyAudio = false;
        coveredUntil = nowSeconds;
    }
    delivering = nowDelivering;

    SourceHealth next;

    if (observation.reconnecting)
    {
        next.state = HealthState::Reconnecting;
        next.reconnectAttempt = std::max (1, observation.reconnectAttempt);
        next.errorText = OutsideText::brief (observation.failureText);
    }
    else switch (observation.phase)
    {
        case ProducerPhase::Idle:        next.state = HealthState::Idle; break;
        case ProducerPhase::Connecting:  next.state = HealthState::Connecting; break;
        case ProducerPhase::Ended:       next.state = HealthState::Ended; break;
        case ProducerPhase::Error:
            next.state = HealthState::Error;
            next.errorText = OutsideText::brief (observation.statusText);
            break;
        case ProducerPhase::Delivering:  next.state = judgeDelivery (observation, newFrames, nowSeconds); break;
    }

    health = std::move (next);
    return health;
}

HealthState SourceHealthEvaluator::judgeDelivery (const HealthObservation& observation, uint64_t newFrames,
                                                  double nowSeconds)
{
    takeDelivery (newFrames, observation.sampleRate, nowSeconds);

    if (nowSeconds - coveredUntil >= thresholds.stallSeconds)
        return HealthState::Stalled;

    if (! anyAudio)
        return HealthState::Connecting;

    // In audio time, as measured: a source that delivers in bursts is judged on its audio alone.
    return observation.quietSeconds >= thresholds.silenceSeconds ? HealthState::Silent : HealthState::Live;
}

void SourceHealthEvaluator::takeDelivery (uint64_t newFrames, double sampleRate, double nowSeconds)
{
    if (newFrames == 0)
        return;

    anyAudio = true;
    const auto seconds = sampleRate > 0.0 ? (double) newFrames / sampleRate : 0.0;
    coveredUntil = std::min (std::max (coveredUntil, nowSeconds) + seconds, nowSeconds + thresholds.maxLeadSeconds);
}

void SourceHealthEvaluator::reset()
{
    health = {};
    delivering = false;
    anyAudio = false;
    lastFrames = 0;
    coveredUntil = 0.0;
}
