#pragma once

#include "DashManifestParser.h"
#include "Decoder.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

class LoudnessAnalyzer;
struct AVFrame;
struct AVPacket;
struct FFmpegFunctions;
struct FFmpegLayout;

namespace FFmpegLoader { class Libraries; }

/** Plays the audio of one DASH presentation into one LoudnessAnalyzer.

    On its own worker thread it fetches and parses the manifest, downloads the initialization
    segment and then the media segments one by one, each as the demuxer asks for more bytes:
    the representation is read as one stream by one FFmpeg demuxer (only the demuxers of the
    manifest's media type, nothing opened by name) and one decoder, so no segment start leaves
    a cold codec's artefact. A new demuxer and decoder start only where the audio does not
    follow on (a failed segment, a live window that moved past what was played, another
    initialization segment); segments without an initialization segment are whole files, read
    one at a time. Nothing is written to disk. The worker waits for room in the analyzer's
    ring, so a static presentation, its segments fetched one at a time as the demuxer asks, is
    measured at the pace its ring is drained. A live one is read by two threads: one of the
    run's own reads the manifest again as it is due and fetches the segments ahead, up to the
    backlog for their length (liveBacklogFor), and the worker decodes them only as the ring
    drains, so the backlog waits compressed and the metering clock counts it with the ring.
*/
class DashStreamDecoder final : public Decoder
{
public:
    using SegmentInfo = DashManifestParser::SegmentInfo;

    static constexpr int stopWaitMs = 3000;
    static constexpr int manifestTimeoutMs = 10000;
    static constexpr int segmentTimeoutMs = 10000;
    static constexpr int liveWaitStepMs = 100;
    static constexpr int defaultLiveWaitMs = 2000;
    static constexpr int minimumRefreshMs = 500;      // never refresh a manifest faster
    static constexpr int refreshFailurePauseMs = 2000;
    static constexpr const char* manifestAcceptHeader = "Accept: application/dash+xml, application/xml, text/xml";

    // Bounds against hostile or broken input; real presentations stay far below them.
    static constexpr int64_t maxManifestBytes = DashManifestParser::maxManifestBytes;
    static constexpr int64_t minSegmentLimitBytes = 16 << 20;
    static constexpr int64_t maxSegmentBytes = 512 << 20;
    static constexpr int maxFailedSegmentsInARow = 3;   // then a live presentation counts as broken

    /** Decodes through the process-wide FFmpeg libraries. */
    DashStreamDecoder();
    /** Decodes through the given set of libraries, which must outlive the decoder. */
    explicit DashStreamDecoder (FFmpegLoader::Libraries& libraries);
    ~DashStreamDecoder() override;

    // openAsync: a start later in the programme is not supported; such a run fails at once
    // (startUnreachable).

    /** Downloads and parses a manifest into info on the calling thread (not while a run is in
        progress). False on failure, with the failure text as the status text. */
    bool fetchAndParseMPD (const juce::String& mpdUrl, SegmentInfo& info);

    /** When the manifest of a live presentation is next fetched, on the millisecond counter:
        one segment duration after the previous fetch began, at least its minimum update
        period, never under minimumRefreshMs. */
    static double refreshDueMs (const SegmentInfo& info, double previousFetchMs);

    /** A segment's identity across refreshes: its number or time when the manifest gives
        them, its URL otherwise. */
    static juce::String segmentKey (const SegmentInfo& info, size_t index);

    /** After a refresh: where decoding resumes in fresh (after the last entry already decoded),
        keeping in decoded only the keys fresh still lists. */
    static size_t resumeIndex (const SegmentInfo& fresh, std::set<juce::String>& decoded);

private:
    class Job;

    std::function<void()> makeRun (const std::string& url, DecoderStart start,
                                   std::shared_ptr<DecoderSession> session,
                                   std::shared_ptr<Report> runReport) override;
    const char* getThreadName() const noexcept override   { return "DashDecoder"; }
    juce::String describeStatus (uint64_t word) const override;
    uint64_t getConnectingStatus() const noexcept override;
    uint64_t getStatusAfterStop (uint64_t word) const noexcept override;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (DashStreamDecoder)
};
