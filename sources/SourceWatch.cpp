#include "SourceWatch.h"

#include "analysis/LoudnessAnalyzer.h"

namespace
{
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
        openEpisode (snapshot, now);
}

bool SourceWatch::shouldComeBack (const ProducerSnapshot& snapshot) const
{
    // A live stream always; a recorded one only when its address expired.
    if (everLive)
        return true;
    return snapshot.addressExpires && (snapshot.run.httpError || snapshot.run.cutShort);
}

void SourceWatch::openEpisode (const ProducerSnapshot& snapshot, double now)
{
    failureText = snapshot.statusText;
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
            producer.start (nextStart);
        }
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
