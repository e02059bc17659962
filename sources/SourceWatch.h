#pragma once

#include "sources/ReconnectPolicy.h"
#include "sources/SourceHealth.h"
#include "sources/SourceProducer.h"

class LoudnessAnalyzer;

/** The supervision of one source: judges its health from what its producer delivers, and
    brings back a live stream that failed or ended, with the reconnect back-off, measuring on
    into the same analyzer. A network source that never got going (its open failed, or
    delivered no audio within openDeadlineSeconds, whatever FFmpeg does inside its open) is
    tried again on the same back-off, a video page on a slower one of its own. A producer whose address can expire (a video page) that failed on
    an HTTP error or was cut short is started again even when recorded, and resumes where its
    delivered audio stopped, so nothing is measured twice; where it cannot go on there it ends
    with the failure.

    Pure apart from the producer it is shown: one thread (the message thread), clock time in
    seconds.
*/
class SourceWatch
{
public:
    static constexpr double openDeadlineSeconds = 10.0;
    static constexpr double pageFirstDelaySeconds = 30.0;   // a page's resolver is a heavy program
    static constexpr double pageMaxDelaySeconds = 300.0;

    SourceWatch() = default;

    /** One look at the source at clock time nowSeconds: may start the producer again. */
    void look (SourceProducer& producer, const LoudnessAnalyzer& analyzer, double nowSeconds);

    const SourceHealth& getHealth() const noexcept   { return evaluator.getHealth(); }

    /** Reconnect episodes so far (each counts once, however many attempts it took). */
    uint64_t getReconnectCount() const noexcept      { return policy.getEpisodeCount(); }

private:
    void lookForFailure (SourceProducer& producer, const ProducerSnapshot& snapshot, double now);
    void followAttempt (SourceProducer& producer, const ProducerSnapshot& snapshot, double now);
    void openEpisode (const ProducerSnapshot& snapshot, const juce::String& why, double now);
    bool shouldComeBack (const ProducerSnapshot& snapshot) const;
    bool startIsOverdue (const ProducerSnapshot& snapshot, double now) const;
    HealthObservation observe (const ProducerSnapshot& snapshot, const LoudnessAnalyzer& analyzer) const;

    SourceHealthEvaluator evaluator;
    ReconnectPolicy policy;
    bool everLive = false;             // a run of this producer found its stream live
    bool attemptMade = false;          // the open episode's current attempt is under way
    bool gaveUp = false;               // a renewal could not resume: the failure stays
    juce::String failureText;          // the status text of the episode's last failure
    DecoderStart nextStart;            // how the episode's attempts start their producer
    uint64_t framesAtRunStart = 0;     // the producer's delivered count when the current run began
    double runStartSeconds = 0.0;      // programme position at which the current run began
    double runStartedAt = -1.0;        // clock time the current run began (or its page resolved); < 0: not yet seen

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SourceWatch)
};
