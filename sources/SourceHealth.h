#pragma once

#include "analysis/Silence.h"

#include <juce_core/juce_core.h>

#include <array>
#include <cstdint>

/** What a source is doing, as the strip's mark, the metrics and the log tell it. */
enum class HealthState : int32_t
{
    Idle = 0,          // no producer: a stream without URL, a stopped source
    Connecting,
    Live,              // audio arrives at real-time pace
    Stalled,           // the producer should deliver but has fallen behind real time
    Silent,            // audio arrives but no channel rose above Silence::thresholdDbfs for Silence::seconds
    Reconnecting,
    Ended,             // a recorded stream that finished
    Error
};

/** Every state, in the order the metrics list them. */
inline constexpr std::array<HealthState, 8> allHealthStates { HealthState::Idle, HealthState::Connecting,
                                                              HealthState::Live, HealthState::Stalled,
                                                              HealthState::Silent, HealthState::Reconnecting,
                                                              HealthState::Ended, HealthState::Error };

/** The state word used by the strip, the metrics (label value) and the log: "live", "stalled", ... */
const char* getHealthWord (HealthState state) noexcept;

/** A source's health as judged at one moment. */
struct SourceHealth
{
    HealthState state = HealthState::Idle;
    int reconnectAttempt = 0;      // Reconnecting only: 1 for the first attempt of an episode
    juce::String errorText;        // Error: the producer's status text; Reconnecting: the last failure

    const char* getWord() const noexcept { return getHealthWord (state); }

    /** The mark's text: the word, with the attempt ("reconnecting #2") or the status text
        ("error: Open failed (err=-5)"). A reconnecting source's last failure is in errorText,
        for the log. */
    juce::String getDisplayText() const;

    /** The mark's colour as 0xAARRGGBB: green live, amber stalled/silent/reconnecting, red error,
        grey for the rest. */
    uint32_t getColourArgb() const noexcept;

    /** True when the readings are not moving with the programme, so they must not look live. */
    bool dimsReadings() const noexcept;

    bool operator== (const SourceHealth&) const = default;
};

/** What the producer of a source looks like from outside. */
enum class ProducerPhase : int32_t
{
    Idle = 0,          // nothing started, or stopped on purpose
    Connecting,
    Delivering,        // opened and meant to deliver audio (a decoder decoding, a device open)
    Ended,             // a recorded stream reached its end
    Error
};

/** One tick's worth of observations of a source. */
struct HealthObservation
{
    uint64_t framesDelivered = 0;   // monotonic count of frames the producer handed over
    double sampleRate = 0.0;        // of those frames; 0 while unknown
    ProducerPhase phase = ProducerPhase::Idle;
    juce::String statusText;        // the producer's status, used for Error
    bool reconnecting = false;
    int reconnectAttempt = 0;
    juce::String failureText;       // while reconnecting: what the episode's last attempt failed on
    double quietSeconds = 0.0;      // audio measured since a channel last rose above Silence::thresholdDbfs
};

/** Turns a stream of observations into a source's health.

    Stalled is judged by pace, not by gaps: each delivery covers its duration of real time,
    so a segment that arrives as one burst carries the source until the next one is due,
    and a source is stalled once it has fallen stallSeconds behind that. The lead a burst
    can earn is capped (maxLeadSeconds), so a large start-up buffer does not postpone the
    verdict for long. Time already behind is forgiven at every delivery, so a producer whose
    clock runs slow never adds up to a stall over a day, and a source is live again as soon
    as audio flows after a stall.

    Pure: feed it from one thread (the message thread or the monitor's), with the clock
    time of each observation in seconds.
*/
class SourceHealthEvaluator
{
public:
    struct Thresholds
    {
        double stallSeconds = 3.0;
        double silenceSeconds = Silence::seconds;
        double maxLeadSeconds = 6.0;     // covers segments of up to stallSeconds + this apart
    };

    SourceHealthEvaluator() = default;
    explicit SourceHealthEvaluator (Thresholds thresholdsToUse) : thresholds (thresholdsToUse) {}

    /** Takes one observation made at nowSeconds (non-decreasing) and returns the health. */
    SourceHealth update (const HealthObservation& observation, double nowSeconds);

    const SourceHealth& getHealth() const noexcept { return health; }

    /** Forgets the history, as for a new producer. */
    void reset();

private:
    HealthState judgeDelivery (const HealthObservation& observation, uint64_t newFrames, double nowSeconds);
    void takeDelivery (uint64_t newFrames, double sampleRate, double nowSeconds);

    Thresholds thresholds;
    SourceHealth health;

    bool delivering = false;           // the last observation was in the Delivering phase
    bool anyAudio = false;             // frames arrived since delivery began
    uint64_t lastFrames = 0;           // the count at the last observation
    double coveredUntil = 0.0;         // clock time up to which delivered audio lasts

    JUCE_LEAK_DETECTOR (SourceHealthEvaluator)
};
