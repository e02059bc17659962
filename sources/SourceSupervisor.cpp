#include "SourceSupervisor.h"

#include "sources/SourceRegistry.h"
#include "streaming/YouTubeResolver.h"

namespace
{
    const StreamFacts* factsOf (const LoudnessSource& source)
    {
        if (source.dashDecoder != nullptr)    return &source.dashDecoder->getFacts();
        if (source.streamDecoder != nullptr)  return &source.streamDecoder->getFacts();
        return nullptr;
    }

    DecoderState stateOf (const LoudnessSource& source)
    {
        if (source.dashDecoder != nullptr)    return source.dashDecoder->getState();
        if (source.streamDecoder != nullptr)  return source.streamDecoder->getState();
        return DecoderState::Idle;
    }

    juce::String statusOf (const LoudnessSource& source)
    {
        if (source.dashDecoder != nullptr)    return source.dashDecoder->getStatusText();
        if (source.streamDecoder != nullptr)  return source.streamDecoder->getStatusText();
        return {};
    }

    double rateOf (const LoudnessSource& source)
    {
        if (source.dashDecoder != nullptr)    return (double) source.dashDecoder->getSampleRate();
        if (source.streamDecoder != nullptr)  return (double) source.streamDecoder->getSampleRate();
        return 0.0;
    }

    bool isFromPage (const LoudnessSource& source)
    {
        return YouTubeResolver::isYouTubeUrl (source.deviceOrUrl);
    }

    // The run's own failure, or the end of a stream that should not end: a live one, or a
    // page's recorded programme cut short (its address expired under it).
    bool runBroke (const StreamFacts& facts, bool live, bool fromPage)
    {
        if (facts.failed.load (std::memory_order_acquire))
            return true;
        return facts.reachedEnd.load (std::memory_order_relaxed)
            && (live || (fromPage && facts.cutShort.load (std::memory_order_relaxed)));
    }
}

//==============================================================================
struct SourceSupervisor::Watch
{
    SourceHealthEvaluator evaluator;
    ReconnectPolicy policy;
    juce::String toldName;             // the displayName onSourceChanged last told of
    bool everLive = false;             // a run of this source found its stream live
    bool attemptMade = false;          // the open episode's current attempt is under way
    bool gaveUp = false;               // a renewal could not resume: the failure stays
    juce::String failureText;          // the status text of the failure that opened the episode
    DecoderStart nextStart;            // how the episode's attempts start their decoder
    uint64_t framesAtRunStart = 0;     // the decoder's delivered count when the current run began
    double runStartSeconds = 0.0;      // programme position at which the current run began
};

//==============================================================================
SourceSupervisor::SourceSupervisor (SourceRegistry& registryToWatch)
    : registry (registryToWatch)
{
    startTimerHz (tickHz);
}

SourceSupervisor::~SourceSupervisor()
{
    stopTimer();
}

void SourceSupervisor::stop()
{
    stopped = true;
    stopTimer();
}

void SourceSupervisor::sourceSetUp (const LoudnessSource& source)
{
    auto watch = std::make_unique<Watch>();
    watch->toldName = source.displayName;
    watches[&source] = std::move (watch);
}

void SourceSupervisor::sourceRemoved (const LoudnessSource& source)
{
    watches.erase (&source);
}

SourceSupervisor::Watch& SourceSupervisor::watchOf (const LoudnessSource& source)
{
    auto& watch = watches[&source];
    if (watch == nullptr)
    {
        watch = std::make_unique<Watch>();
        watch->toldName = source.displayName;
    }
    return *watch;
}

const SourceSupervisor::Watch* SourceSupervisor::findWatch (const LoudnessSource& source) const
{
    const auto found = watches.find (&source);
    return found != watches.end() ? found->second.get() : nullptr;
}

SourceHealth SourceSupervisor::getHealth (const LoudnessSource& source) const
{
    const auto* watch = findWatch (source);
    return watch != nullptr ? watch->evaluator.getHealth() : SourceHealth {};
}

uint64_t SourceSupervisor::getReconnectCount (const LoudnessSource& source) const
{
    const auto* watch = findWatch (source);
    return watch != nullptr ? watch->policy.getEpisodeCount() : 0;
}

DecoderStart SourceSupervisor::getStartFor (const LoudnessSource& source) const
{
    const auto* watch = findWatch (source);
    return watch != nullptr && watch->policy.isReconnecting() ? watch->nextStart : DecoderStart {};
}

void SourceSupervisor::announceRename (int index)
{
    const auto* source = registry.getSource (index);
    if (source == nullptr)
        return;

    auto& watch = watchOf (*source);
    if (source->displayName == watch.toldName)
        return;

    watch.toldName = source->displayName;
    if (registry.onSourceChanged)
        registry.onSourceChanged (index);
}

void SourceSupervisor::timerCallback()
{
    tick (juce::Time::getMillisecondCounterHiRes() * 0.001);
}

void SourceSupervisor::tick (double now)
{
    if (stopped)
        return;

    // The count is read again each time: a listener told of a rename may change the list.
    for (int i = 0; i < registry.getSourceCount(); ++i)
    {
        auto& source = *registry.getSource (i);
        auto& watch = watchOf (source);

        if (source.type == SourceType::Stream)
            lookAtStream (source, watch, now);

        watch.evaluator.update (observe (source, watch), now);
        announceRename (i);
    }
}

//==============================================================================
void SourceSupervisor::lookAtStream (LoudnessSource& source, Watch& watch, double now)
{
    if (watch.gaveUp)
        return;

    const auto* facts = factsOf (source);
    if (facts != nullptr && facts->live.load (std::memory_order_relaxed))
        watch.everLive = true;

    if (watch.policy.isReconnecting())
    {
        followAttempt (source, watch, now);
        return;
    }

    if (facts != nullptr && runBroke (*facts, watch.everLive, isFromPage (source)) && shouldComeBack (source, watch))
        openEpisode (source, watch, now);
}

bool SourceSupervisor::shouldComeBack (const LoudnessSource& source, const Watch& watch) const
{
    // A live stream always; a recorded one only when its page's address expired.
    if (watch.everLive)
        return true;

    const auto* facts = factsOf (source);
    return isFromPage (source) && facts != nullptr
        && (facts->httpError.load (std::memory_order_relaxed) || facts->cutShort.load (std::memory_order_relaxed));
}

void SourceSupervisor::openEpisode (const LoudnessSource& source, Watch& watch, double now)
{
    const auto& facts = *factsOf (source);
    watch.failureText = statusOf (source);
    watch.nextStart = {};
    watch.nextStart.keepMeasurement = true;

    if (! watch.everLive)
    {
        // A recorded programme resumes after the last frame delivered: what the ring still
        // holds is measured all the same, so nothing is measured twice.
        const auto rate = rateOf (source);
        const auto delivered = facts.framesDelivered.load (std::memory_order_relaxed) - watch.framesAtRunStart;
        watch.nextStart.startSeconds = watch.runStartSeconds + (rate > 0.0 ? (double) delivered / rate : 0.0);
    }

    watch.attemptMade = false;
    watch.policy.failed (now);
}

void SourceSupervisor::followAttempt (LoudnessSource& source, Watch& watch, double now)
{
    if (! watch.attemptMade)
    {
        if (watch.policy.isAttemptDue (now))
            makeAttempt (source, watch);
        return;
    }

    if (source.resolution != nullptr)
        return;   // the page is being resolved again

    const auto* facts = factsOf (source);
    if (facts != nullptr && facts->startUnreachable.load (std::memory_order_relaxed))
    {
        // It cannot go on where it stopped, and starting over would measure audio twice.
        watch.gaveUp = true;
        watch.policy.recovered (now);
        return;
    }

    if (facts != nullptr && facts->framesDelivered.load (std::memory_order_relaxed) > watch.framesAtRunStart)
    {
        watch.policy.recovered (now);
        watch.attemptMade = false;
        watch.runStartSeconds = watch.nextStart.startSeconds;
        return;
    }

    // No decoder: the page's new resolution failed.
    if (facts == nullptr || runBroke (*facts, true, true))
    {
        watch.attemptMade = false;
        watch.policy.failed (now);
    }
}

void SourceSupervisor::makeAttempt (LoudnessSource& source, Watch& watch)
{
    watch.attemptMade = true;

    if (isFromPage (source))
    {
        // A new decoder comes after the resolution: its count starts at 0.
        watch.framesAtRunStart = 0;
        registry.renewPage (source);
    }
    else
    {
        const auto* facts = factsOf (source);
        watch.framesAtRunStart = facts != nullptr ? facts->framesDelivered.load (std::memory_order_relaxed) : 0;
        registry.reopenStream (source, watch.nextStart);
    }
}

//==============================================================================
HealthObservation SourceSupervisor::observe (const LoudnessSource& source, const Watch& watch) const
{
    HealthObservation observation;
    const auto readings = source.analyzer->getReadings();
    observation.momentaryLufs = readings.momentaryLufs;
    observation.digitalSilence = readings.peakLeftDb <= LoudnessAnalyzer::noValue
                              && readings.peakRightDb <= LoudnessAnalyzer::noValue;

    if (source.type == SourceType::Device)
    {
        // A device that stops calling back while open is stalled: its count stops.
        const bool open = source.active && source.audioCallback != nullptr;
        observation.phase = open ? ProducerPhase::Delivering : ProducerPhase::Idle;
        if (open)
        {
            observation.framesDelivered = source.audioCallback->getFramesDelivered();
            observation.sampleRate = (double) source.audioCallback->getSampleRate();
        }
        return observation;
    }

    observation.reconnecting = watch.policy.isReconnecting();
    observation.reconnectAttempt = watch.policy.getAttempt();
    observeStream (source, watch, observation);
    return observation;
}

void SourceSupervisor::observeEnd (const LoudnessSource& source, HealthObservation& observation)
{
    // A recorded programme has ended only once its last audio is measured: until the ring is
    // drained the readings still move, and they move at the pace the ring empties.
    const auto waiting = source.analyzer->getFifoFrameCount();
    if (waiting == 0)
    {
        observation.phase = ProducerPhase::Ended;
        return;
    }

    observation.phase = ProducerPhase::Delivering;
    observation.framesDelivered = observation.framesDelivered > waiting ? observation.framesDelivered - waiting : 0;
}

void SourceSupervisor::observeStream (const LoudnessSource& source, const Watch& watch,
                                      HealthObservation& observation) const
{
    if (watch.gaveUp)
    {
        observation.phase = ProducerPhase::Error;
        observation.statusText = watch.failureText;
        return;
    }

    if (source.resolution != nullptr)
    {
        observation.phase = ProducerPhase::Connecting;
        return;
    }

    const auto* facts = factsOf (source);
    if (facts == nullptr)
    {
        // Set-up failures stay in the name ("YouTube error: ...", "FFmpeg not available").
        const bool failed = source.displayName.startsWith ("YouTube error") || source.displayName == "FFmpeg not available";
        observation.phase = failed ? ProducerPhase::Error : ProducerPhase::Idle;
        if (failed)
            observation.statusText = source.displayName;
        return;
    }

    observation.framesDelivered = facts->framesDelivered.load (std::memory_order_relaxed);
    observation.sampleRate = rateOf (source);
    observation.statusText = statusOf (source);

    switch (stateOf (source))
    {
        case DecoderState::Connecting:  observation.phase = ProducerPhase::Connecting; break;
        case DecoderState::Decoding:    observation.phase = ProducerPhase::Delivering; break;
        case DecoderState::Error:       observation.phase = ProducerPhase::Error; break;
        case DecoderState::Idle:
        case DecoderState::Stopped:
            if (facts->failed.load (std::memory_order_acquire))
                observation.phase = ProducerPhase::Error;
            else if (facts->reachedEnd.load (std::memory_order_relaxed))
                observeEnd (source, observation);
            else
                observation.phase = ProducerPhase::Idle;
            break;
    }
}
