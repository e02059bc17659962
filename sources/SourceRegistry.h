#pragma once

#include "sources/LoudnessSource.h"
#include "sources/MeteringClock.h"
#include "sources/SourceFactory.h"
#include "sources/SourceHealth.h"
#include "sources/SourceSupervisor.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace FFmpegLoader { class Libraries; }

/** The ordered list of sources that the window or the monitor measures; index i is strip i,
    and each source keeps its id for its whole life.

    Every operation runs on the message thread. Index-taking operations do nothing (and return
    false, null, "NONE" or 0) for an index outside 0 .. getSourceCount() - 1.
*/
class SourceRegistry
{
public:
    /** Decodes streams through the process-wide FFmpeg libraries, which it tries to load once. */
    SourceRegistry();

    /** Decodes streams through the given libraries (tried once here), which must outlive the
        registry; builds producers with factory. */
    explicit SourceRegistry (FFmpegLoader::Libraries& ffmpegLibraries, SourceFactory factory = {});

    /** Stops every source (stopAll with stopWaitMs), then destroys them, last first. */
    ~SourceRegistry();

    /** Time the destructor gives every source to stop, together. */
    static constexpr int stopWaitMs = 3000;

    /** Stops every source under one shared deadline of maxWaitMs: every producer is told at
        once, then all are waited for together; a thread still inside a blocking call at the
        deadline is abandoned, never touching its analyzer again. The sources stay in the list,
        stopped, with their last readings; nothing is measured or reconnected afterwards (the
        registry is on its way out). */
    void stopAll (int maxWaitMs);

    /** Appends a device source on the named input device (empty: the system's default input);
        returns its index. A device that cannot be opened leaves it inactive, "No Device". */
    int addDeviceSource (const juce::String& deviceName);

    /** Appends a stream source on the URL and returns its index; -1 (nothing added) when the
        stream set-up fails. An empty URL gives an idle source, "Stream (no URL)". A video-page
        URL is added at once, "YouTube: resolving...", and resolved on a thread of its own. */
    int addStreamSource (const juce::String& url);

    /** Stops and destroys a source; later sources move down one index. */
    void removeSource (int index);

    /** Re-creates the source as the other kind, with a fresh analyzer; false when the index is
        invalid or the source already has that type. A device source opens the default input;
        a stream source waits for its URL ("Stream (no URL)"). */
    bool changeSourceType (int index, SourceType newType);

    /** Makes the source a device source on that device with a fresh analyzer, even when it is
        the device already in use; true for every valid index. */
    bool changeSourceDevice (int index, const juce::String& deviceName);

    /** Makes the source a stream source on the URL with a fresh analyzer; the result of the
        stream set-up, whose failure shows as the source's name. A video-page URL returns at
        once: the resolution's outcome arrives later (see onSourceChanged). */
    bool changeSourceStream (int index, const juce::String& url);

    /** Whether the source waits for its video page to be resolved. */
    bool isResolving (int index) const;

    /** Told on the message thread with the source's index when a source's name changed on its
        own: a video page's resolution finished and the source now decodes or shows
        "YouTube error: ...", or a page is being resolved again ("YouTube: resolving..."). */
    std::function<void (int)> onSourceChanged;

    /** Whether the FFmpeg libraries are loaded. */
    bool isStreamingAvailable() const;

    const LoudnessSource* getSource (int index) const;
    /** The same, for what the owner sets on a source's analyzer (a true-peak limit to count). */
    LoudnessSource* getSource (int index)                { return find (index); }
    int getSourceCount() const;
    /** The index of the source with that id; -1 when it is gone. */
    int indexOf (SourceId id) const;

    /** Input device names of the current device type, scanned afresh on every call. */
    juce::StringArray getAvailableInputDevices() const;

    /** Names of the available audio device types. */
    juce::StringArray getAvailableDeviceTypes() const;

    /** "NONE", "MONO", "STEREO", "5.1", "7.1" or the channel count followed by "ch". */
    juce::String getChannelConfigString (int index) const;

    /** The source's current sample rate, 0 when it has none. */
    double getCurrentSampleRate (int index) const;

    /** The source's health as last judged (a few times a second, on the message thread);
        Idle for an invalid index. */
    SourceHealth getHealth (int index) const;

    /** Reconnect episodes the source has needed since its producer was last set up (each
        counts once, however many attempts it took). */
    uint64_t getReconnectCount (int index) const;

    /** Seconds of audio the source's analyzer has measured since it last started afresh
        (a new producer, a change of format or a reset). */
    double getMeasuredSeconds (int index) const;

    /** Starts the source's measurement afresh, as the RESET button does: readings, maxima and
        ring cleared; the producer goes on. */
    void resetMeasurement (int index);

    /** resetMeasurement for every source at once, under one grace period. */
    void resetAllMeasurements();

    /** The clock that measures every running stream source (tests speed it up or step it). */
    MeteringClock& getMeteringClock() noexcept      { return meteringClock; }

private:
    int append (SourceType type, const juce::String& location);
    bool setUp (LoudnessSource& source, SourceType type, const juce::String& location);
    LoudnessSource* find (int index) const;
    void announceIfRenamed (SourceId id);

    FFmpegLoader::Libraries& ffmpeg;
    const SourceFactory factory;
    // Drains the analyzer of every source whose producer decodes into its ring.
    MeteringClock meteringClock;
    std::vector<std::unique_ptr<LoudnessSource>> sources;
    SourceId nextId = 1;
    // Judges every source and brings failed live streams back; stopped (stopAll) before any
    // source goes.
    SourceSupervisor supervisor { sources, [this] (int index) { if (onSourceChanged) onSourceChanged (index); } };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SourceRegistry)
};
