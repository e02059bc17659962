#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

class LoudnessAnalyzer;
struct FFmpegLayout;
struct FFmpegFunctions;
struct AVCodecParameters;
struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;
struct AVPacket;

namespace FFmpegLoader { class Libraries; }

/** Progress of a stream decoder (shared by StreamDecoder and DashStreamDecoder). */
enum class DecoderState : int32_t
{
    Idle = 0,
    Connecting = 1,
    Decoding = 2,
    Error = 3,
    Stopped = 4
};

/** Sample rate of a stream's codec parameters, read by the layout of the loaded FFmpeg;
    48000 when there is no plausible value (8000 to 192000) or no loaded layout. */
uint32_t probeSampleRate (const AVCodecParameters* parameters);
uint32_t probeSampleRate (const AVCodecParameters* parameters, const FFmpegLayout* layout);

/** Channel count of a stream's codec parameters, read by the layout of the loaded FFmpeg;
    2 when there is no plausible value (1 to 64) or no loaded layout. */
int32_t probeChannels (const AVCodecParameters* parameters);
int32_t probeChannels (const AVCodecParameters* parameters, const FFmpegLayout* layout);

/** Opens one stream with FFmpeg (HLS and anything else FFmpeg opens), decodes its audio on
    its own thread and pushes it, as interleaved float, into one LoudnessAnalyzer.
*/
class StreamDecoder : public juce::Thread
{
public:
    static constexpr int stopWaitMs = 2000;
    static constexpr int maxReadRetries = 29;
    static constexpr int readRetryDelayMs = 200;

    /** Decodes through the process-wide FFmpeg libraries. */
    StreamDecoder();
    /** Decodes through the given set of libraries, which must outlive the decoder. */
    explicit StreamDecoder (FFmpegLoader::Libraries& libraries);
    ~StreamDecoder() override;

    /** Not owned; set before openAsync. */
    void setAnalyzer (LoudnessAnalyzer* analyzerToFeed);

    static bool isFFmpegAvailable();

    /** (Re)starts decoding of url. Message thread only. */
    void openAsync (const std::string& url);

    /** Stops the thread (waiting up to stopWaitMs) and releases every FFmpeg object. Message thread only. */
    void stopDecoding();

    uint32_t getSampleRate() const noexcept     { return sampleRate.load (std::memory_order_acquire); }
    int32_t getNumChannels() const noexcept     { return numChannels.load (std::memory_order_acquire); }
    DecoderState getState() const noexcept      { return (DecoderState) state.load (std::memory_order_acquire); }
    bool isRunning() const noexcept             { return running.load (std::memory_order_acquire); }

    /** The status text ("Connecting...", "Decoding...", "Open failed (err=-5)", ...). Safe
        from any thread: it is rebuilt from atomics the decoder thread publishes. */
    juce::String getStatusText() const;

    void run() override;

private:
    enum class Status : int32_t
    {
        idle, connecting, decoding, stopped, streamEnded, readGaveUp, ffmpegNotFound, openFailed,
        noStreamInfo, noAudioStream, codecContextFailed, codecOpenFailed, packetFrameFailed, format
    };

    bool open (const std::string& url);
    void closeStream();
    void stopThreadAndRelease();
    void deliverFrame();
    void setStatus (Status newStatus, int code = 0) noexcept;
    void setState (DecoderState newState) noexcept { state.store ((int32_t) newState, std::memory_order_release); }
    static int interruptCallback (void* decoder);

    FFmpegLoader::Libraries& libraries;
    const FFmpegFunctions* ff = nullptr;
    const FFmpegLayout* layout = nullptr;

    std::string streamUrl;
    std::atomic<bool> running { false };
    std::atomic<int32_t> state { (int32_t) DecoderState::Idle };
    LoudnessAnalyzer* analyzer = nullptr;
    std::atomic<uint32_t> sampleRate { 0 };
    std::atomic<int32_t> numChannels { 0 };

    AVFormatContext* formatContext = nullptr;
    AVCodecContext* codecContext = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    int audioStreamIndex = -1;
    std::vector<float> sampleBuffer;

    // The status text as published by the owning thread: its kind and its error code.
    std::atomic<int32_t> statusKind { (int32_t) Status::idle };
    std::atomic<int32_t> statusCode { 0 };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (StreamDecoder)
};
