#pragma once

#include "FFmpegAudioInput.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>
#include <memory>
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
    its own worker thread and pushes it, as interleaved float, into one LoudnessAnalyzer.

    The worker waits for room in the analyzer's ring rather than drop audio, so a recorded
    stream is measured at the pace its ring is drained. A network URL only reaches network
    protocols; a path or file: URL (a file or a FIFO) is read as given.
*/
class StreamDecoder
{
public:
    static constexpr int stopWaitMs = 2000;
    static constexpr int maxReadRetries = 29;
    static constexpr int readRetryDelayMs = 200;
    // An end this far before a recorded programme's duration means the source stopped sending.
    static constexpr double cutShortSeconds = 2.0;

    /** Decodes through the process-wide FFmpeg libraries. */
    StreamDecoder();
    /** Decodes through the given set of libraries, which must outlive the decoder. */
    explicit StreamDecoder (FFmpegLoader::Libraries& libraries);
    ~StreamDecoder();

    /** Not owned; set before openAsync. The analyzer must outlive the decoder's stop (or
        destruction), not its worker: a stop takes the analyzer back from the worker. */
    void setAnalyzer (LoudnessAnalyzer* analyzerToFeed);

    static bool isFFmpegAvailable();

    /** (Re)starts decoding of url. Message thread only. */
    void openAsync (const std::string& url, DecoderStart start = {});

    /** Asks the worker to stop without waiting. Any thread. */
    void requestStop() noexcept;

    /** Stops the worker: signals it, takes the analyzer back and waits up to maxWaitMs. A worker
        still inside a blocking call after that is left to end on its own; it never touches the
        analyzer again. True when the worker has ended. Message thread only. */
    bool stopDecoding (int maxWaitMs = stopWaitMs);

    uint32_t getSampleRate() const noexcept     { return report->sampleRate.load (std::memory_order_acquire); }
    int32_t getNumChannels() const noexcept     { return report->numChannels.load (std::memory_order_acquire); }
    DecoderState getState() const noexcept      { return (DecoderState) report->state.load (std::memory_order_acquire); }
    bool isRunning() const noexcept             { return report->running.load (std::memory_order_acquire); }
    /** True while the current worker has not ended. Message thread. */
    bool isThreadRunning() const                { return worker.isRunning(); }

    /** Frames handed to the analyzer over every run (monotonic), and what the current run
        found out about its stream. Any thread. */
    const StreamFacts& getFacts() const noexcept { return report->facts; }

    /** The status text ("Connecting...", "Decoding...", "Open failed (err=-5)", ...). Safe
        from any thread: it is rebuilt from atomics the worker publishes. */
    juce::String getStatusText() const;

    /** The progress a worker publishes for its decoder. */
    struct Report
    {
        std::atomic<int32_t> state { (int32_t) DecoderState::Idle };
        std::atomic<int32_t> statusKind { 0 };
        std::atomic<int32_t> statusCode { 0 };
        std::atomic<uint32_t> sampleRate { 0 };
        std::atomic<int32_t> numChannels { 0 };
        std::atomic<bool> running { false };
        StreamFacts facts;
    };

private:
    class Job;

    FFmpegLoader::Libraries& libraries;
    LoudnessAnalyzer* analyzer = nullptr;
    std::shared_ptr<Report> report { std::make_shared<Report>() };
    DecoderWorker worker;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (StreamDecoder)
};
