#pragma once

#include "DashManifestParser.h"
#include "StreamDecoder.h"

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
    segment once and then the media segments one by one; each segment (initialization bytes
    followed by the media bytes) goes through a short-lived temporary file and a fresh FFmpeg
    demuxer (only the file protocol, only the demuxers of the manifest's media type) and
    decoder, drained at its end. The worker waits for room in the analyzer's ring, so a static
    presentation is measured at the pace its ring is drained; a live one in cycles of decode,
    wait for the next manifest refresh, refresh.
*/
class DashStreamDecoder
{
public:
    using SegmentInfo = DashManifestParser::SegmentInfo;

    static constexpr int stopWaitMs = 3000;
    static constexpr int manifestTimeoutMs = 10000;
    static constexpr int segmentTimeoutMs = 10000;
    static constexpr int downloadChunkBytes = 32768;
    static constexpr int liveWaitStepMs = 100;
    static constexpr int defaultLiveWaitMs = 2000;
    static constexpr int minimumRefreshMs = 500;      // never refresh a manifest faster
    static constexpr int refreshFailurePauseMs = 2000;
    static constexpr const char* manifestAcceptHeader = "Accept: application/dash+xml, application/xml, text/xml";

    // Bounds against hostile or broken input; real presentations stay far below them.
    static constexpr int64_t maxManifestBytes = DashManifestParser::maxManifestBytes;
    static constexpr int64_t maxSegmentBytes = 512 << 20;

    /** Decodes through the process-wide FFmpeg libraries. */
    DashStreamDecoder();
    /** Decodes through the given set of libraries, which must outlive the decoder. */
    explicit DashStreamDecoder (FFmpegLoader::Libraries& libraries);
    ~DashStreamDecoder();

    /** Called on the worker thread with the status text when a run ends in Error after the
        manifest step; never after the run was stopped. Set it before openAsync. */
    std::function<void (const juce::String&)> onError;

    /** Not owned; set before openAsync. */
    void setAnalyzer (LoudnessAnalyzer* analyzerToFeed) noexcept;

    uint32_t getSampleRate() const noexcept     { return report->sampleRate.load (std::memory_order_acquire); }
    int32_t getNumChannels() const noexcept     { return report->numChannels.load (std::memory_order_acquire); }
    DecoderState getState() const noexcept      { return (DecoderState) report->state.load (std::memory_order_acquire); }
    /** True while the current worker has not ended. Message thread. */
    bool isThreadRunning() const                { return worker.isRunning(); }

    /** The status text ("Connecting...", "DASH: segment 3/120", ...). Safe from any thread:
        it is rebuilt from one atomic word that the decoder thread publishes. */
    juce::String getStatusText() const;

    static bool isFFmpegAvailable();

    /** Stops a running run, then starts decoding the manifest at url. A start later in the
        programme is not supported: such a run fails at once (startUnreachable). Message thread. */
    void openAsync (const std::string& url, DecoderStart start = {});

    /** Frames handed to the analyzer over every run (monotonic), and what the current run
        found out about its presentation. Any thread. */
    const StreamFacts& getFacts() const noexcept { return report->facts; }

    /** Asks the worker to stop (a pending download is cancelled) without waiting. Any thread. */
    void requestStop() noexcept;

    /** Stops the worker: signals it, takes the analyzer back and waits up to maxWaitMs. A worker
        still inside a blocking call after that is left to end on its own; it never touches the
        analyzer again. True when the worker has ended. Message thread. */
    bool stopDecoding (int maxWaitMs = stopWaitMs);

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

    /** The folder of the temporary segment files, and the prefix of their names. */
    static juce::File getTemporaryDirectory();
    static constexpr const char* temporaryFilePrefix = "dash_seg_";

    /** The progress a worker publishes for its decoder. */
    struct Report
    {
        std::atomic<int32_t> state { (int32_t) DecoderState::Idle };
        std::atomic<uint64_t> statusWord { 0 };   // kind, segment position and count
        std::atomic<uint32_t> sampleRate { 0 };
        std::atomic<int32_t> numChannels { 0 };
        StreamFacts facts;
    };

private:
    class Job;

    FFmpegLoader::Libraries& libraries;
    LoudnessAnalyzer* analyzer = nullptr;
    std::shared_ptr<Report> report { std::make_shared<Report>() };
    DecoderWorker worker;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (DashStreamDecoder)
};
