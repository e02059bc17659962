#pragma once

#include "sources/ReconnectPolicy.h"
#include "sources/SourceHealth.h"
#include "streaming/FFmpegAudioInput.h"

#include <juce_events/juce_events.h>

#include <cstdint>
#include <map>
#include <memory>

class SourceRegistry;
struct LoudnessSource;

/** Watches every source of one registry: judges its health from what its producer delivers,
    and brings back a live stream that failed or ended, with the reconnect back-off, measuring
    on into the same analyzer. A source that came from a video page is resolved again before
    it reopens; such a stream that failed on an HTTP error (its resolved address expired) is
    renewed even when recorded, and resumes where its delivered audio stopped, so nothing is
    measured twice; where it cannot seek there it ends with the error.

    Owned by the registry; message thread only. It ticks on a juce::Timer, so it runs wherever
    a message loop runs, with or without a window.
*/
class SourceSupervisor : private juce::Timer
{
public:
    static constexpr int tickHz = 4;

    explicit SourceSupervisor (SourceRegistry& registry);
    ~SourceSupervisor() override;

    /** The user gave the source a new producer (added, new URL, kind or device): what was
        known of the old one is forgotten, its name counts as told. */
    void sourceSetUp (const LoudnessSource& source);

    /** The source is about to be destroyed. */
    void sourceRemoved (const LoudnessSource& source);

    /** The source's health as last judged; Idle before the first look. */
    SourceHealth getHealth (const LoudnessSource& source) const;

    /** Reconnect episodes since the source's producer was last set up (each counts once). */
    uint64_t getReconnectCount (const LoudnessSource& source) const;

    /** How a decoder started for the source now should start: a renewal measures on, maybe
        from later in the programme; a fresh start from the beginning. */
    DecoderStart getStartFor (const LoudnessSource& source) const;

    /** Tells the registry's onSourceChanged when the source at index shows another name than
        the one last told. */
    void announceRename (int index);

    /** One look at every source at clock time nowSeconds; the timer calls it with real time. */
    void tick (double nowSeconds);

    /** No more looks or reconnects (the registry is stopping). */
    void stop();

private:
    struct Watch;

    void timerCallback() override;
    Watch& watchOf (const LoudnessSource& source);
    const Watch* findWatch (const LoudnessSource& source) const;

    void lookAtStream (LoudnessSource& source, Watch& watch, double now);
    void followAttempt (LoudnessSource& source, Watch& watch, double now);
    void makeAttempt (LoudnessSource& source, Watch& watch);
    void openEpisode (const LoudnessSource& source, Watch& watch, double now);
    bool shouldComeBack (const LoudnessSource& source, const Watch& watch) const;

    HealthObservation observe (const LoudnessSource& source, const Watch& watch) const;
    void observeStream (const LoudnessSource& source, const Watch& watch, HealthObservation& observation) const;
    static void observeEnd (const LoudnessSource& source, HealthObservation& observation);

    SourceRegistry& registry;
    std::map<const LoudnessSource*, std::unique_ptr<Watch>> watches;
    bool stopped = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SourceSupervisor)
};
