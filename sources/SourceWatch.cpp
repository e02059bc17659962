#include "SourceWatch.h"

#include "analysis/LoudnessAnalyzer.h"

namespace
{
    juce::String noAudioText()
    {
        return "No audio within " + juce::String ((int) SourceWatch::openDeadlineSeconds) + " s";
    }

    // The run's own failure, or the end of a stream that should not end: a live one, or a
    // recorded programme cut short where its address can expire (its segments were refused).
    bool runBroke (const ProducerSnapshot& snapshot, bool live)
    {
        const auto& run = snapshot.run;
        if (run.failed)
            return true;
        return run.reachedEnd && (live || (snapshot.addressExpires && run.cutShort));
    }
}

void SourceWatch::look (SourceProducer& producer, const LoudnessAnalyzer& analyzer, double now)
{
    const auto snapshot = producer.observe();

    if (! gaveUp)
    {
        everLive = everLive || snapshot.run.live;

        // A page's resolving has a time-out of its own: the deadline counts from its media.
        if (runStartedAt < 0.0 || snapshot.resolving)
            runStartedAt = now;

        if (policy.isReconnecting())
            followAttempt (producer, snapshot, now);
        else
            lookForFailure (producer, snapshot, now);
    }

    // What an attempt started shows at the next look.
    evaluator.update (observe (snapshot, analyzer), now);
}

void SourceWatch::lookForFailure (SourceProducer&, const ProducerSnapshot& snapshot, double now)
{
    if (runBroke (snapshot, everLive) && shouldComeBack (snapshot))
        openEpisode (snapshot, snapshot.statusText, now);
    else if (startIsOverdue (snapshot, now))
        openEpisode (snapshot, noAudioText(), now);
}

bool SourceWatch::shouldComeBack (const ProducerSnapshot& snapshot) const
{
    // A live stream always; one over the network that never got going (an origin that comes up
    // later than the monitor) too; a recorded one only when its address expired.
    if (everLive)
        return true;
    if (snapshot.network && snapshot.framesDelivered == framesAtRunStart)
        return true;
    return snapshot.addressExpires && (snapshot.run.httpError || snapshot.run.cutShort);
}

bool SourceWatch::startIsOverdue (const ProducerSnapshot& snapshot, double now) const
{
    const bool starting = snapshot.phase == ProducerPhase::Connecting || snapshot.phase == ProducerPhase::Delivering;
    return snapshot.network && starting && ! snapshot.resolving && snapshot.framesDelivered == framesAtRunStart
        && now - runStartedAt >= openDeadlineSeconds;
}

void SourceWatch::openEpisode (const ProducerSnapshot& snapshot, const juce::String& why, double now)
{
    failureText = why;

    // A page that never got going would run its resolver at every attempt: those wait longer.
    // One whose address merely expired is renewed at the usual pace.
    const bool neverWent = snapshot.framesDelivered == framesAtRunStart;
    if (snapshot.addressExpires && neverWent)
        policy.setDelays (pageFirstDelaySeconds, pageMaxDelaySeconds);
    else
        policy.setDelays (ReconnectPolicy::firstDelaySeconds, ReconnectPolicy::maxDelaySeconds);
    nextStart = {};
    nextStart.keepMeasurement = true;

    if (! everLive)
    {
        // A recorded programme resumes after the last frame delivered: what the ring still
        // holds is measured all the same, so nothing is measured twice.
        const auto delivered = snapshot.framesDelivered - framesAtRunStart;
        nextStart.startSeconds = runStartSeconds + (snapshot.sampleRate > 0.0 ? (double) delivered / snapshot.sampleRate : 0.0);
    }

    attemptMade = false;
    policy.failed (now);
}

void SourceWatch::followAttempt (SourceProducer& producer, const ProducerSnapshot& snapshot, double now)
{
    if (! attemptMade)
    {
        if (policy.isAttemptDue (now))
        {
            attemptMade = true;
            framesAtRunStart = snapshot.framesDelivered;
            runStartedAt = now;
            producer.start (nextStart);
        }
        return;
    }

    if (startIsOverdue (snapshot, now))
    {
        // Stuck in its open: the next attempt starts it afresh.
        failureText = noAudioText();
        attemptMade = false;
        policy.failed (now);
        return;
    }

    if (snapshot.phase == ProducerPhase::Connecting && snapshot.framesDelivered == framesAtRunStart)
        return;   // still opening (or resolving its page again)

    if (snapshot.run.startUnreachable)
    {
        // It cannot go on where it stopped, and starting over would measure audio twice.
        gaveUp = true;
        policy.recovered (now);
        return;
    }

    if (snapshot.framesDelivered > framesAtRunStart)
    {
        policy.recovered (now);
        attemptMade = false;
        runStartSeconds = nextStart.startSeconds;
        return;
    }

    if (runBroke (snapshot, true))
    {
        failureText = snapshot.statusText;
        attemptMade = false;
        policy.failed (now);
    }
}

HealthObservation SourceWatch::observe (const ProducerSnapshot& snapshot, const LoudnessAnalyzer& analyzer) const
{
    HealthObservation observation;
    const auto rate = analyzer.getSampleRate();
    observation.quietSeconds = rate > 0 ? (double) analyzer.getQuietFrameCount() / rate : 0.0;
    observation.reconnecting = policy.isReconnecting();
    observation.reconnectAttempt = policy.getAttempt();
    observation.failureText = failureText;

    if (gaveUp)
    {
        observation.phase = ProducerPhase::Error;
        observation.statusText = failureText;
        return observation;
    }

    observation.phase = snapshot.phase;
    observation.statusText = snapshot.statusText;
    observation.framesDelivered = snapshot.framesDelivered;
    observation.sampleRate = snapshot.sampleRate;

    if (snapshot.phase == ProducerPhase::Ended)
    {
        // A recorded programme has ended only once its last audio is measured: until the ring is
        // drained the readings still move, and they move at the pace the ring empties.
        const auto waiting = analyzer.getFifoFrameCount();
        if (waiting > 0)
        {
            observation.phase = ProducerPhase::Delivering;
            observation.framesDelivered = observation.framesDelivered > waiting ? observation.framesDelivered - waiting : 0;
        }
    }

    return observation;
}
