#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

/** The DASH manifest parser: the text of an MPD document and the URL it came from in, what the
    segment decoder needs to fetch the one audio stream out. No network and no state: every
    function may run on any thread.
*/
namespace DashManifestParser
{
    /** What a manifest tells about the one audio stream that is played. */
    struct SegmentInfo
    {
        juce::String initUrl;                  // absolute; empty when the manifest names none
        std::vector<juce::String> segmentUrls; // absolute, in playback order
        bool isDynamic = false;                // a live presentation
        double segmentDuration = 0.0;          // seconds, nominal
        int32_t startNumber = 1;
        juce::String mimeType;                 // informational
        std::vector<int64_t> segmentIds;       // stable identity of each entry (its number, or its
                                               // start time on a timeline), parallel to segmentUrls
        double minimumUpdatePeriod = 0.0;      // seconds; 0 when the manifest gives none
        double suggestedPresentationDelay = 0.0; // seconds; 0 when the manifest gives none
        int64_t bandwidth = 0;                 // bits per second of the chosen representation; 0 unknown
        double longestSegment = 0.0;           // seconds: the longest entry listed, else nominal

        /** An ad break the presentation signals (an SCTE-35 event with a duration). */
        struct BreakEvent
        {
            juce::String id;                   // the event's id; empty when it has none
            double startSeconds = 0.0;         // on the audio's media timeline (its timestamps)
            double durationSeconds = 0.0;
        };
        std::vector<BreakEvent> breakEvents;   // in the order the manifest lists them
    };

    /** Why the manifest step failed. parse() gives all but downloadFailed, which is the
        fetcher's. */
    enum class Failure
    {
        none,
        downloadFailed,
        emptyResponse,
        parseError,
        noAudio
    };

    /** The status text of a failure ("Failed to download MPD", "Empty MPD response",
        "MPD XML parse error", "No audio in MPD"); empty for none. */
    const char* getFailureText (Failure failure) noexcept;

    /** Parses manifest text fetched from mpdUrl into info, which the caller hands in freshly
        initialised (entries are only appended). nowMs (milliseconds since 1970) is the clock of
        the live-edge arithmetic. Returns Failure::none on success, also when no segment results.
        shouldStop, when given, is asked now and then while entries are expanded; once it says
        yes the list ends where it is.

        A manifest fetched over the network yields only http(s) URLs: an entry that would lead
        elsewhere (a file: BaseURL or segment) is dropped. A local manifest may name local files.
        Every entry expanded counts against the bounds, kept or dropped.
        A live timeline or list names only its entries from a few behind its newest one, or from
        suggestedPresentationDelay before its end when that lies further back; a live template
        the window around the edge of the clock, computed with a segment duration of at least
        minLiveSegmentDuration.
    */
    Failure parse (const juce::String& text, const juce::String& mpdUrl, SegmentInfo& info, int64_t nowMs,
                   const std::function<bool()>& shouldStop = {});

    /** Resolves a reference against a base URL as URLs resolve: a reference with a scheme stays
        as it is; "//host/..." takes the base's scheme; "/path" the base's scheme and host; any
        other joins the directory of the base's path (never of its query), and "." and ".."
        segments are removed. A base that is a local path works the same way; a reference to a
        base without any "/" stays as it is. */
    juce::String resolveUrl (const juce::String& base, const juce::String& reference);

    /** Whether a URL leads to the network (http or https, any letter case). */
    bool isHttp (const juce::String& url);

    /** Whether a manifest (or a playlist) came from this machine: a file: URL or an absolute
        path. Only such a one may name local files. */
    bool isLocalManifest (const juce::String& manifestUrl);

    /** An ISO 8601 duration ("PT2S", "PT1M0.5S", "P1DT2H") in seconds; 0 when it is not one.
        A year counts 365 days, a month 30. */
    double parseIsoDuration (const juce::String& text);

    inline constexpr int liveWindowSize = 6;           // template numbers listed around the live edge
    inline constexpr int liveWindowBehindEdge = 3;     // ...and how many of them lie behind it
    inline constexpr int defaultStaticCount = 1000;    // static template without a usable duration

    // A live template's duration below this drives no faster refreshes and no faster-moving
    // edge: no real presentation has shorter segments, and a nanosecond would be a flood.
    inline constexpr double minLiveSegmentDuration = 0.5;

    // Bounds against hostile or broken input, far above real presentations: a day of
    // one-second segments is 86400 URLs; a DVR manifest of several hours is a few MiB, and its
    // XML tree (bounded from the text before it is built: ~7 times the text for a timeline)
    // some tens of MiB. A text of bare elements, whose tree would take 32 times its size, is
    // refused from 8 MiB on.
    inline constexpr size_t maxSegmentUrls = 200000;
    inline constexpr size_t maxBreakEvents = 10000;
    inline constexpr size_t maxSegmentUrlBytes = 64u << 20;   // all generated URL text together
    inline constexpr int maxManifestDepth = 128;              // element nesting
    inline constexpr int64_t maxManifestBytes = 32 << 20;
    inline constexpr size_t maxTreeBytes = 256u << 20;
}
