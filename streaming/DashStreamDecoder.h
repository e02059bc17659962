#pragma once

#include "DashManifestParser.h"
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
    using SegmentInfo = DashManifestParser::SegmentInfo;

    static constexpr int stopWaitMs = 3000;
    static constexpr int manifestTimeoutMs = 10000;
    static constexpr int segmentTimeoutMs = 10000;
    static constexpr int downloadChunkBytes = 32768;
    static constexpr int liveWaitStepMs = 100;
    static constexpr int defaultLiveWaitMs = 2000;
    static constexpr int refreshFailurePauseMs = 2000;
    static constexpr const char* manifestAcceptHeader = "Accept: application/dash+xml, application/xml, text/xml";

    // Bounds against hostile or broken input; real presentations stay far below them.
    static constexpr int64_t maxManifestBytes = DashManifestParser::maxManifestBytes;
    static constexpr int64_t maxSegmentBytes = 512 << 20;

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
    void setStatusFromFailure (DashManifestParser::Failure failure) noexcept;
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
