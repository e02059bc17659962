#pragma once

#include "Decoder.h"
#include "HlsPlaylistParser.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>

namespace FFmpegLoader { class Libraries; }

/** Plays the audio of one HLS stream into one LoudnessAnalyzer, reading its playlists itself.

    On its own worker thread it fetches the playlist (a master playlist leads to the audio's
    media playlist: an audio-only variant or rendition where there is one), then the segments
    one by one as the demuxer asks for more: one demuxer (only the segments' own formats,
    nothing opened by name) and one decoder read them as one stream, so no segment start
    leaves a cold codec's artefact. AES-128 segments are decrypted here; byte ranges and
    initialization sections (EXT-X-MAP) are fetched as the playlist says. A new demuxer and
    decoder start only where the audio does not follow on (a discontinuity, a failed segment,
    a live window that moved past what was played). Nothing is written to disk.

    The ad breaks the playlist marks (cue tags, SCTE-35 date ranges) reach the analyzer on the
    audio's own timeline: a segment's markers are placed from the timestamp of the first audio
    read from its bytes, so they land to the sample however the segments' durations are
    rounded in the playlist.

    A recorded stream (with an end) is measured at the pace its ring is drained, its segments
    fetched one at a time as the demuxer asks, and can resume later in the programme after a
    failure. A live one is read by two threads: one of the run's own reads the playlist again as
    it is due and fetches the segments ahead, up to the backlog for their length (liveBacklogFor),
    and the worker decodes them only as the analyzer's ring drains. So the backlog waits
    compressed, a slow download holds up no decoding, and the metering clock counts what is
    fetched ahead (StreamFacts::audioAhead) with the ring.
*/
class HlsStreamDecoder final : public Decoder
{
public:
    static constexpr int stopWaitMs = 3000;
    static constexpr int playlistTimeoutMs = 10000;
    static constexpr int segmentTimeoutMs = 10000;
    static constexpr int minimumRefreshMs = 500;      // never refresh a playlist faster
    static constexpr int refreshFailurePauseMs = 2000;
    static constexpr const char* playlistAcceptHeader
        = "Accept: application/vnd.apple.mpegurl, application/x-mpegurl, audio/mpegurl;q=0.9, */*;q=0.5";

    // Bounds against hostile or broken input; real streams stay far below them.
    static constexpr int64_t minSegmentLimitBytes = 16 << 20;
    static constexpr int64_t maxSegmentBytes = 512 << 20;
    static constexpr int64_t maxKeyBytes = 16;
    static constexpr int maxFailedSegmentsInARow = 3;   // then a live stream counts as broken
    static constexpr int maxFailedRefreshesInARow = 3;  // ...and so after these
    static constexpr size_t maxKeysKept = 64;           // keys rotate: the newest are kept

    /** Decodes through the process-wide FFmpeg libraries. */
    HlsStreamDecoder();
    /** Decodes through the given set of libraries, which must outlive the decoder. */
    explicit HlsStreamDecoder (FFmpegLoader::Libraries& libraries);
    ~HlsStreamDecoder() override;

    /** When a live playlist is next fetched, on the millisecond counter: one target duration
        after the previous fetch began, half of it when that fetch brought nothing new, never
        under minimumRefreshMs. */
    static double refreshDueMs (double targetDuration, bool broughtNothingNew, double previousFetchMs);

private:
    class Job;

    std::function<void()> makeRun (const std::string& url, DecoderStart start,
                                   std::shared_ptr<DecoderSession> session,
                                   std::shared_ptr<Report> runReport) override;
    const char* getThreadName() const noexcept override   { return "HlsDecoder"; }
    juce::String describeStatus (uint64_t word) const override;
    uint64_t getConnectingStatus() const noexcept override;
    uint64_t getStatusAfterStop (uint64_t word) const noexcept override;

    // The timestamp the recorded programme's audio starts at, as the first run found it, so a
    // later run can resume on the same timeline; NaN until known. Shared with the runs, which
    // may outlive the decoder after a hand-off.
    std::shared_ptr<std::atomic<double>> programmeStart
        = std::make_shared<std::atomic<double>> (std::numeric_limits<double>::quiet_NaN());

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (HlsStreamDecoder)
};
