#pragma once

#include "StreamDecoder.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class LoudnessAnalyzer;
struct AVFrame;
struct AVPacket;
struct FFmpegFunctions;
struct FFmpegLayout;

namespace FFmpegLoader { class Libraries; }

/** Plays the audio of one DASH presentation into one LoudnessAnalyzer.

    On its own thread it fetches and parses the manifest, downloads the initialization segment
    once and then the media segments one by one; each segment (initialization bytes followed by
    the media bytes) goes through a short-lived temporary MP4 file and a fresh FFmpeg demuxer
    and decoder. A static presentation is played once, as fast as the network allows; a live
    one in cycles of decode, wait one segment duration, refresh the manifest.
*/
class DashStreamDecoder : public juce::Thread
{
public:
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
    };

    static constexpr int stopWaitMs = 3000;
    static constexpr int manifestTimeoutMs = 10000;
    static constexpr int segmentTimeoutMs = 10000;
    static constexpr int downloadChunkBytes = 32768;
    static constexpr int liveWaitStepMs = 100;
    static constexpr int defaultLiveWaitMs = 2000;
    static constexpr int refreshFailurePauseMs = 2000;
    static constexpr int liveWindowSize = 6;          // segments listed around the live edge
    static constexpr int liveWindowBehindEdge = 3;
    static constexpr int defaultStaticCount = 1000;   // static template without a usable duration
    static constexpr const char* manifestAcceptHeader = "Accept: application/dash+xml, application/xml, text/xml";

    // Bounds against hostile or broken input. Real presentations stay far below them: a day of
    // one-second segments is 86400 URLs, real manifests are kilobytes and a few levels deep.
    static constexpr size_t maxSegmentUrls = 200000;
    static constexpr size_t maxSegmentUrlBytes = 64u << 20;     // all generated URL text together
    static constexpr int maxManifestDepth = 128;                // element nesting
    static constexpr int64_t maxManifestBytes = 64 << 20;
    static constexpr int64_t maxSegmentBytes = 512 << 20;

    /** Failure texts of the manifest step. */
    static constexpr const char* downloadFailedText = "Failed to download MPD";
    static constexpr const char* emptyResponseText = "Empty MPD response";
    static constexpr const char* parseErrorText = "MPD XML parse error";
    static constexpr const char* noAudioText = "No audio in MPD";

    /** Decodes through the process-wide FFmpeg libraries. */
    DashStreamDecoder();
    /** Decodes through the given set of libraries, which must outlive the decoder. */
    explicit DashStreamDecoder (FFmpegLoader::Libraries& libraries);
    ~DashStreamDecoder() override;

    /** Called on the decoder thread with the status text when a run ends in Error after the
        manifest step. Set it before openAsync. */
    std::function<void (const juce::String&)> onError;

    /** Not owned; set before openAsync. */
    void setAnalyzer (LoudnessAnalyzer* analyzerToFeed) noexcept;

    uint32_t getSampleRate() const noexcept     { return sampleRate.load (std::memory_order_relaxed); }
    int32_t getNumChannels() const noexcept     { return numChannels.load (std::memory_order_relaxed); }
    DecoderState getState() const noexcept      { return (DecoderState) state.load(); }

    /** The status text ("Connecting...", "DASH: segment 3/120", ...). Safe from any thread:
        it is rebuilt from one atomic word that the decoder thread publishes. */
    juce::String getStatusText() const;

    static bool isFFmpegAvailable();

    /** Stops a running run, then starts decoding the manifest at url. Not on the decoder thread. */
    void openAsync (const std::string& url);

    /** Stops the thread (a pending download is cancelled; waits up to stopWaitMs) and releases
        the FFmpeg objects. Not on the decoder thread. */
    void stopDecoding();

    /** Downloads and parses a manifest into info (decoder thread). False on failure, with the
        failure text as the status text. */
    bool fetchAndParseMPD (const juce::String& mpdUrl, SegmentInfo& info);

    /** The parse alone: manifest text and the URL it came from. On failure returns false and
        puts the failure text in failureText. nowMs is the clock of the live-edge arithmetic. */
    static bool parseMPD (const juce::String& text, const juce::String& mpdUrl, SegmentInfo& info,
                          juce::String& failureText, int64_t nowMs);

    /** Joins a reference to a base URL: absolute http(s) references stay, others replace
        everything after the base's last "/". */
    static juce::String resolveUrl (const juce::String& base, const juce::String& reference);

    /** The folder of the temporary segment files, and the prefix of their names. */
    static juce::File getTemporaryDirectory();
    static constexpr const char* temporaryFilePrefix = "dash_seg_";

    void run() override;

private:
    enum class Status : uint32_t
    {
        idle, connecting, decoding, stopped, ffmpegNotFound, noSegments,
        downloadFailed, emptyResponse, parseError, noAudio, staticSegment, liveSegment
    };

    bool downloadData (const juce::String& url, juce::MemoryBlock& out);
    bool readStream (const juce::String& url, const juce::String& extraHeaders, int timeoutMs, int64_t maxBytes,
                     juce::MemoryBlock& out);
    bool decodeSegmentData (const juce::MemoryBlock& data);
    void deliverFrame();
    void closeDecoder();
    void stopThreadAndRelease();
    void cancelActiveDownload();
    bool pauseUnlessExit (int milliseconds);
    bool playSegment (const juce::String& url);
    void runStatic (const SegmentInfo& info);
    void runLive (SegmentInfo info);
    void finishWithError();

    void setStatus (Status kind, uint32_t index = 0, uint32_t count = 0) noexcept;
    void setStatusFromFailureText (const juce::String& text) noexcept;
    void setState (DecoderState newState) noexcept   { state.store ((int32_t) newState); }
    static int interruptCallback (void* decoder);

    FFmpegLoader::Libraries& libraries;
    const FFmpegFunctions* ff = nullptr;
    const FFmpegLayout* layout = nullptr;

    std::string currentUrl;
    std::string streamUrl;
    std::atomic<int32_t> state { (int32_t) DecoderState::Idle };
    LoudnessAnalyzer* analyzer = nullptr;
    std::atomic<uint32_t> sampleRate { 0 };
    std::atomic<int32_t> numChannels { 0 };
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    std::vector<float> sampleBuffer;
    juce::MemoryBlock initSegmentData;

    // The status text as published by the decoder thread: kind, segment position and count.
    std::atomic<uint64_t> statusWord { 0 };

    // The download in progress, so that a stop request can cancel it from another thread.
    std::atomic<juce::WebInputStream*> activeDownload { nullptr };
    std::atomic<int> cancelsInProgress { 0 };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (DashStreamDecoder)
};
