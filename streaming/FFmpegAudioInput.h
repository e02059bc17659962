#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class LoudnessAnalyzer;
struct FFmpegFunctions;
struct FFmpegLayout;
struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;
struct AVPacket;
struct SwrContext;

/** What a decoder's worker thread shares with the decoder that started it. Both hold it, so
    it lives as long as either: a worker handed off after a stop keeps it alive on its own.

    The analyzer is lent, not owned: the worker may only touch it inside withAnalyzer(), briefly
    (never across a wait), and revokeAnalyzer() takes it back for good, waiting for such a brief
    hold to end. After that the worker never reaches the analyzer, nor anything else the
    decoder's owner may destroy.
*/
class DecoderSession
{
public:
    explicit DecoderSession (LoudnessAnalyzer* analyzerToFeed) noexcept : analyzer (analyzerToFeed) {}

    /** Signals the worker to stop. Any thread; returns at once. */
    void requestStop() noexcept;
    bool isStopRequested() const noexcept   { return stopRequested.load (std::memory_order_acquire); }

    /** Sleeps up to milliseconds (worker thread); false, at once, when a stop is requested. */
    bool pause (int milliseconds);

    /** Runs fn (LoudnessAnalyzer&) while the analyzer is still lent; false when it is not. */
    template <typename Function>
    bool withAnalyzer (Function&& fn)
    {
        const std::lock_guard<std::mutex> hold (grantLock);
        if (revoked || analyzer == nullptr)
            return false;
        fn (*analyzer);
        return true;
    }

    /** Runs fn () unless the session was revoked: the worker's reports to its owner go this way,
        so a handed-off worker never reports into the owner's next run. */
    template <typename Function>
    bool ifGranted (Function&& fn)
    {
        const std::lock_guard<std::mutex> hold (grantLock);
        if (revoked)
            return false;
        fn();
        return true;
    }

    /** Makes a download cancellable by requestStop while it is published (worker thread).
        Unpublishing (null) waits for a cancel in progress, so the stream can then be destroyed. */
    void publishDownload (juce::WebInputStream* download) noexcept;

    /** Takes the analyzer and the reports back for good; waits for a brief hold to end. */
    void revoke();

    void markFinished();
    bool isFinished() const;
    /** Waits until the worker finished or the time ran out; true when it finished. */
    bool waitUntilFinished (int milliseconds);

private:
    std::atomic<bool> stopRequested { false };
    mutable std::mutex wakeLock;
    std::condition_variable wake;
    bool finished = false;

    std::atomic<juce::WebInputStream*> activeDownload { nullptr };
    std::atomic<int> cancelsInProgress { 0 };

    std::mutex grantLock;
    LoudnessAnalyzer* analyzer = nullptr;
    bool revoked = false;

    JUCE_DECLARE_NON_COPYABLE (DecoderSession)
};

//==============================================================================
/** What one run found out about its stream, as plain values. */
struct StreamRun
{
    bool live = false;               // over the network with no known end (a live playlist, a radio stream)
    bool reachedEnd = false;         // read to its end
    bool cutShort = false;           // a recorded programme that ended well before its duration
    bool failed = false;             // ended in a failure of its own (open, read or download)
    bool httpError = false;          // failed on an HTTP error status (4xx/5xx)
    bool startUnreachable = false;   // asked to start later in the programme and could not get there
};

/** What a decoder knows about its stream beyond the status text, for the source's health and
    reconnects. The worker writes it (a handed-off run writes nothing); any thread reads it.
*/
struct StreamFacts
{
    /** Frames handed to the analyzer over every run of the decoder: only ever grows (relaxed). */
    std::atomic<uint64_t> framesDelivered { 0 };
    /** The current run's stream comes over the network with no known end (a live playlist,
        a radio stream). */
    std::atomic<bool> live { false };
    /** The current run read its stream to the end. */
    std::atomic<bool> reachedEnd { false };
    /** The current run reached the end of a recorded programme well before its duration:
        its source stopped sending (an expired address whose segments are refused, say). */
    std::atomic<bool> cutShort { false };
    /** The current run ended in a failure of its own (open, read or download). */
    std::atomic<bool> failed { false };
    /** The current run failed on an HTTP error status (4xx/5xx). */
    std::atomic<bool> httpError { false };
    /** The current run was asked to start later in the programme and could not get there. */
    std::atomic<bool> startUnreachable { false };

    /** The current run's facts, each loaded on its own. */
    StreamRun load() const noexcept
    {
        StreamRun run;
        run.failed = failed.load (std::memory_order_acquire);
        run.live = live.load (std::memory_order_relaxed);
        run.reachedEnd = reachedEnd.load (std::memory_order_relaxed);
        run.cutShort = cutShort.load (std::memory_order_relaxed);
        run.httpError = httpError.load (std::memory_order_relaxed);
        run.startUnreachable = startUnreachable.load (std::memory_order_relaxed);
        return run;
    }

    /** Clears what belongs to one run; framesDelivered goes on. */
    void beginRun() noexcept
    {
        live.store (false, std::memory_order_relaxed);
        reachedEnd.store (false, std::memory_order_relaxed);
        failed.store (false, std::memory_order_relaxed);
        cutShort.store (false, std::memory_order_relaxed);
        httpError.store (false, std::memory_order_relaxed);
        startUnreachable.store (false, std::memory_order_relaxed);
    }
};

/** How a decoder's run starts. */
struct DecoderStart
{
    /** Measure on into what the analyzer already holds when the format is the same
        (a reconnect); otherwise the first format found starts the analyzer afresh. */
    bool keepMeasurement = false;
    /** Seconds into the programme to start at (a recorded stream resumed after a failure);
        what comes before is not measured. */
    double startSeconds = 0.0;
};

/** Whether an FFmpeg error code is an HTTP error status. */
bool isHttpErrorCode (int code) noexcept;

//==============================================================================
/** A decoder's worker: a named, low-priority thread that is never killed. stop() signals it
    and waits; a thread that is still inside a blocking call when the time runs out is handed
    off: it ends on its own when the call returns, owning what its body captured.
*/
class DecoderWorker
{
public:
    DecoderWorker() = default;
    ~DecoderWorker();

    /** Starts body on a new thread named name (at most 15 characters). Owner thread only. */
    void start (const char* name, std::shared_ptr<DecoderSession> session, std::function<void()> body);

    /** Signals, revokes the analyzer, waits up to maxWaitMs; true when the thread has ended,
        false when it was handed off. Owner thread only. */
    bool stop (int maxWaitMs);

    /** Signals only. Any thread. */
    void requestStop() noexcept;

    /** True from start until the body returned. */
    bool isRunning() const;

    /** Worker threads of every decoder that have not yet ended, handed-off ones included. */
    static int getLiveThreadCount() noexcept   { return liveThreads.load (std::memory_order_acquire); }

private:
    mutable std::mutex sessionLock;   // requestStop may come from any thread
    std::shared_ptr<DecoderSession> session;
    std::thread thread;
    static std::atomic<int> liveThreads;

    JUCE_DECLARE_NON_COPYABLE (DecoderWorker)
};

//==============================================================================
/** Converts decoded frames to the analyzer's format and hands them over with back-pressure.

    The measured format is set once per run, from the stream's codec parameters or else from
    the first frame; frames of another rate or channel count (a variant switch, a mono break)
    go through libswresample into that format, so one measurement runs on. When the ring is
    full the feed waits in short steps, outside the analyzer's calls, so nothing is dropped.
    Worker thread only.
*/
class AnalyzerFeed
{
public:
    static constexpr int waitStepMs = 4;

    AnalyzerFeed (const FFmpegFunctions& functions, const FFmpegLayout& layout, DecoderSession& session);
    ~AnalyzerFeed();

    /** Frames also go to this count (kept by the decoder), and an analyzer that already
        measures the format found is kept rather than started afresh. */
    void continueInto (std::atomic<uint64_t>* deliveredCount, bool keepMeasurement) noexcept
    {
        sharedCount = deliveredCount;
        keepAnalyzer = keepMeasurement;
    }

    bool hasFormat() const noexcept          { return sampleRate != 0; }
    uint32_t getSampleRate() const noexcept  { return sampleRate; }
    int getNumChannels() const noexcept      { return numChannels; }

    /** Sets the measured format and (re)initialises the analyzer to it. */
    void setFormat (uint32_t rate, int channels);

    /** Measures one decoded frame from its sample firstSample on; false when the run must end
        (stop requested). */
    bool deliver (const AVFrame* frame, int firstSample = 0);

    /** Hands over what the resampler still holds; call at the end of the input. */
    bool finish();

    /** Frames the input yielded in this run, measured or not (with no analyzer lent, nothing is). */
    uint64_t getFramesDecoded() const noexcept   { return framesDecoded; }

    /** Plausible values, else 0. */
    static uint32_t plausibleRate (int rate) noexcept;
    static int plausibleChannels (int channels) noexcept;

private:
    bool deliverDirect (const AVFrame* frame, int format, int numSamples, int firstSample);
    bool deliverResampled (const AVFrame* frame, int format, int rate, int channels, int numSamples, int firstSample);
    bool prepareResampler (int format, int rate, int channels);
    void freeResampler();
    bool push (const float* interleaved, uint64_t numFrames);

    const FFmpegFunctions& ff;
    const FFmpegLayout& layout;
    DecoderSession& session;

    uint32_t sampleRate = 0;
    int numChannels = 0;
    std::vector<float> buffer;
    uint64_t framesDecoded = 0;
    std::atomic<uint64_t>* sharedCount = nullptr;
    bool keepAnalyzer = false;

    SwrContext* resampler = nullptr;
    int resamplerFormat = -1, resamplerRate = 0, resamplerChannels = 0;

    JUCE_DECLARE_NON_COPYABLE (AnalyzerFeed)
};

//==============================================================================
/** One input opened with FFmpeg on a decoder's worker thread: its audio stream is decoded and
    every frame goes to an AnalyzerFeed. Blocking calls give way to the session's stop request
    through FFmpeg's interrupt callback. Worker thread only.
*/
class FFmpegAudioInput
{
public:
    enum class Failure { none, openFailed, noStreamInfo, noAudioStream, codecContextFailed, codecOpenFailed,
                         packetFrameFailed };

    struct OpenResult
    {
        Failure failure = Failure::none;
        int code = 0;
        explicit operator bool() const noexcept { return failure == Failure::none; }
    };

    /** Demuxer options (key, value) and, optionally, a demuxer to use instead of probing. */
    struct Options
    {
        std::vector<std::pair<std::string, std::string>> dictionary;
        const char* inputFormat = nullptr;
    };

    enum class Step { decoded, endOfInput, readError, stopped };

    FFmpegAudioInput (const FFmpegFunctions& functions, const FFmpegLayout& layout, DecoderSession& session,
                      AnalyzerFeed& feed);
    ~FFmpegAudioInput();

    /** Opens url and its best audio stream; sets the feed's format from the codec parameters
        when the feed has none yet and they give one. */
    OpenResult open (const std::string& url, const Options& options);

    /** Whether the opened input has a known duration (a recorded programme). */
    bool hasKnownDuration() const noexcept;
    /** The known duration in seconds, 0 when there is none. */
    double getDurationSeconds() const noexcept;

    /** Goes to seconds into the programme; audio before it is then skipped sample-exactly.
        False when the input cannot seek there. */
    bool seekTo (double seconds);

    /** Reads one packet and measures what it decodes to. errorCode receives a read error. */
    Step step (int& errorCode);

    /** Sends the end of input to the codec and measures the frames it still holds. */
    bool drain();

    void close();

private:
    static int interruptCallback (void* session);
    bool receiveFrames();
    int samplesToSkip (const AVFrame* frame) noexcept;

    const FFmpegFunctions& ff;
    const FFmpegLayout& layout;
    DecoderSession& session;
    AnalyzerFeed& feed;

    AVFormatContext* formatContext = nullptr;
    AVCodecContext* codecContext = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    int audioStreamIndex = -1;
    double skipUntilSeconds = 0.0;   // programme time before which decoded audio is dropped

    JUCE_DECLARE_NON_COPYABLE (FFmpegAudioInput)
};

/** Whether FFmpeg reaches url over the network (anything but a path or a file: URL). */
bool isNetworkUrl (const std::string& url);
