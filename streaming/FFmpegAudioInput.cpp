#include "FFmpegAudioInput.h"

#include "FFmpegLoader.h"
#include "SampleConversion.h"

#include "analysis/LoudnessAnalyzer.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace
{
    constexpr int minSampleRate = 8000, maxSampleRate = 192000;
    constexpr int minChannels = 1, maxChannels = 64;
    constexpr int workerNiceness = 5;
}

//==============================================================================
void DecoderSession::requestStop() noexcept
{
    stopRequested.store (true, std::memory_order_release);

    // Counted in before the pointer is read: the worker takes the pointer away and then waits
    // for the count to reach zero before it destroys the stream.
    cancelsInProgress.fetch_add (1, std::memory_order_seq_cst);
    if (auto* download = activeDownload.load (std::memory_order_seq_cst))
        download->cancel();
    cancelsInProgress.fetch_sub (1, std::memory_order_seq_cst);

    try
    {
        // Taken so a pause that has just tested the flag cannot miss the wake-up.
        const std::lock_guard<std::mutex> sync (wakeLock);
    }
    catch (...) {}
    wake.notify_all();
}

bool DecoderSession::pause (int milliseconds)
{
    std::unique_lock<std::mutex> sync (wakeLock);
    wake.wait_for (sync, std::chrono::milliseconds (milliseconds), [this] { return isStopRequested(); });
    return ! isStopRequested();
}

void DecoderSession::publishDownload (juce::WebInputStream* download) noexcept
{
    activeDownload.store (download, std::memory_order_seq_cst);
    if (download == nullptr)
        while (cancelsInProgress.load (std::memory_order_seq_cst) != 0)
            std::this_thread::yield();
}

void DecoderSession::revoke()
{
    const std::lock_guard<std::mutex> hold (grantLock);
    revoked = true;
    analyzer = nullptr;
}

void DecoderSession::markFinished()
{
    {
        const std::lock_guard<std::mutex> sync (wakeLock);
        finished = true;
    }
    wake.notify_all();
}

bool DecoderSession::isFinished() const
{
    const std::lock_guard<std::mutex> sync (wakeLock);
    return finished;
}

bool DecoderSession::waitUntilFinished (int milliseconds)
{
    std::unique_lock<std::mutex> sync (wakeLock);
    return wake.wait_for (sync, std::chrono::milliseconds (juce::jmax (0, milliseconds)), [this] { return finished; });
}

//==============================================================================
bool isHttpErrorCode (int code) noexcept
{
    return code == AVERROR_HTTP_BAD_REQUEST || code == AVERROR_HTTP_UNAUTHORIZED || code == AVERROR_HTTP_FORBIDDEN
        || code == AVERROR_HTTP_NOT_FOUND || code == AVERROR_HTTP_OTHER_4XX || code == AVERROR_HTTP_SERVER_ERROR;
}

//==============================================================================
std::atomic<int> DecoderWorker::liveThreads { 0 };

DecoderWorker::~DecoderWorker()
{
    // Owners stop first; this only makes sure no thread is left joinable.
    if (thread.joinable())
        stop (0);
}

void DecoderWorker::start (const char* name, std::shared_ptr<DecoderSession> sessionToRun, std::function<void()> body)
{
    jassert (! thread.joinable());
    {
        const std::lock_guard<std::mutex> sync (sessionLock);
        session = sessionToRun;
    }
    liveThreads.fetch_add (1, std::memory_order_acq_rel);

    thread = std::thread ([threadName = std::string (name), sessionToRun, work = std::move (body)]() mutable
    {
        ::pthread_setname_np (::pthread_self(), threadName.substr (0, 15).c_str());
        // Measuring is never more urgent than the window or the devices.
        ::setpriority (PRIO_PROCESS, (id_t) ::syscall (SYS_gettid), workerNiceness);

        work();
        work = nullptr;   // what the body captured goes before the thread counts as ended
        sessionToRun->markFinished();
        liveThreads.fetch_sub (1, std::memory_order_acq_rel);
    });
}

void DecoderWorker::requestStop() noexcept
{
    std::shared_ptr<DecoderSession> current;
    try
    {
        const std::lock_guard<std::mutex> sync (sessionLock);
        current = session;
    }
    catch (...) {}

    if (current != nullptr)
        current->requestStop();
}

bool DecoderWorker::stop (int maxWaitMs)
{
    if (session == nullptr)
        return true;

    session->requestStop();
    session->revoke();
    const bool ended = session->waitUntilFinished (maxWaitMs);

    if (thread.joinable())
    {
        if (ended)
            thread.join();
        else
            thread.detach();   // still inside a blocking call: it ends on its own
    }

    const std::lock_guard<std::mutex> sync (sessionLock);
    session.reset();
    return ended;
}

bool DecoderWorker::isRunning() const
{
    const std::lock_guard<std::mutex> sync (sessionLock);
    return session != nullptr && ! session->isFinished();
}

//==============================================================================
AnalyzerFeed::AnalyzerFeed (const FFmpegFunctions& functions, const FFmpegLayout& l, DecoderSession& s)
    : ff (functions), layout (l), session (s)
{
}

AnalyzerFeed::~AnalyzerFeed()
{
    freeResampler();
}

uint32_t AnalyzerFeed::plausibleRate (int rate) noexcept
{
    return rate >= minSampleRate && rate <= maxSampleRate ? (uint32_t) rate : 0;
}

int AnalyzerFeed::plausibleChannels (int channels) noexcept
{
    return channels >= minChannels && channels <= maxChannels ? channels : 0;
}

void AnalyzerFeed::setFormat (uint32_t rate, int channels)
{
    freeResampler();
    sampleRate = rate;
    numChannels = channels;
    session.withAnalyzer ([&] (LoudnessAnalyzer& analyzer)
    {
        // A reconnect in the same format measures on, so integrated keeps its history.
        if (keepAnalyzer && analyzer.isReady() && analyzer.getSampleRate() == rate
            && analyzer.getNumChannels() == (uint32_t) channels)
            return;
        analyzer.init (rate, (uint32_t) channels);
    });
}

bool AnalyzerFeed::deliver (const AVFrame* frame, int firstSample)
{
    const int numSamples = layout.numSamplesOf (frame);
    if (firstSample >= numSamples)
        return ! session.isStopRequested();

    const int format = layout.formatOf (frame);
    const int frameChannels = plausibleChannels (layout.channelsOf (frame));
    if (numSamples < 1 || frameChannels == 0 || ! SampleConversion::isSupported (format))
        return ! session.isStopRequested();

    // A stream whose parameters gave no rate is measured at its first frame's.
    const auto frameRate = plausibleRate (layout.sampleRateOf (frame));
    if (! hasFormat())
    {
        if (frameRate == 0)
            return ! session.isStopRequested();
        setFormat (frameRate, frameChannels);
    }

    const bool sameFormat = (frameRate == 0 || frameRate == sampleRate) && frameChannels == numChannels;
    if (sameFormat)
    {
        // Back to the measured format: what the resampler still holds comes first.
        if (resampler != nullptr && ! finish())
            return false;
        return deliverDirect (frame, format, numSamples, firstSample);
    }

    return deliverResampled (frame, format, (int) frameRate, frameChannels, numSamples, firstSample);
}

bool AnalyzerFeed::deliverDirect (const AVFrame* frame, int format, int numSamples, int firstSample)
{
    const auto needed = (size_t) numSamples * (size_t) numChannels;
    if (buffer.size() < needed)
        buffer.resize (needed);

    const int numPlanes = layout.numPlanesOf (frame, SampleConversion::isPlanar (format));
    if (! SampleConversion::toInterleavedFloat (format, layout.planesOf (frame), numPlanes, layout.channelsOf (frame),
                                                numSamples, buffer.data(), numChannels))
        return ! session.isStopRequested();

    return push (buffer.data() + (size_t) firstSample * (size_t) numChannels, (uint64_t) (numSamples - firstSample));
}

bool AnalyzerFeed::prepareResampler (int format, int rate, int channels)
{
    if (resampler != nullptr && format == resamplerFormat && rate == resamplerRate && channels == resamplerChannels)
        return true;

    if (resampler != nullptr && ! finish())
        return false;

    AVChannelLayout inLayout {}, outLayout {};
    ff.av_channel_layout_default (&inLayout, channels);
    ff.av_channel_layout_default (&outLayout, numChannels);

    if (ff.swr_alloc_set_opts2 (&resampler, &outLayout, AV_SAMPLE_FMT_FLT, (int) sampleRate,
                                &inLayout, (AVSampleFormat) format, rate, 0, nullptr) < 0
        || resampler == nullptr || ff.swr_init (resampler) < 0)
    {
        freeResampler();
        return false;
    }

    resamplerFormat = format;
    resamplerRate = rate;
    resamplerChannels = channels;
    return true;
}

bool AnalyzerFeed::deliverResampled (const AVFrame* frame, int format, int rate, int channels, int numSamples,
                                     int firstSample)
{
    if (! prepareResampler (format, rate, channels))
        return ! session.isStopRequested();   // frames that cannot be converted are skipped

    const int capacity = ff.swr_get_out_samples (resampler, numSamples);
    if (capacity <= 0)
        return ! session.isStopRequested();

    const auto needed = (size_t) capacity * (size_t) numChannels;
    if (buffer.size() < needed)
        buffer.resize (needed);

    auto* out = reinterpret_cast<uint8_t*> (buffer.data());
    auto** in = const_cast<const uint8_t**> (layout.planesOf (frame));
    const int converted = ff.swr_convert (resampler, &out, capacity, in, numSamples);
    // Samples to skip are counted at the input rate; the resampler's delay makes this approximate.
    const auto skipped = juce::jmin (converted, (int) ((int64_t) firstSample * (int64_t) sampleRate / juce::jmax (1, rate)));
    if (converted - skipped <= 0)
        return ! session.isStopRequested();

    return push (buffer.data() + (size_t) skipped * (size_t) numChannels, (uint64_t) (converted - skipped));
}

bool AnalyzerFeed::finish()
{
    if (resampler == nullptr)
        return ! session.isStopRequested();

    bool ok = true;
    const int capacity = ff.swr_get_out_samples (resampler, 0);
    if (capacity > 0)
    {
        const auto needed = (size_t) capacity * (size_t) numChannels;
        if (buffer.size() < needed)
            buffer.resize (needed);

        auto* out = reinterpret_cast<uint8_t*> (buffer.data());
        const int flushed = ff.swr_convert (resampler, &out, capacity, nullptr, 0);
        if (flushed > 0)
            ok = push (buffer.data(), (uint64_t) flushed);
    }

    freeResampler();
    return ok;
}

void AnalyzerFeed::freeResampler()
{
    if (resampler != nullptr)
        ff.swr_free (&resampler);
    resampler = nullptr;
    resamplerFormat = -1;
    resamplerRate = resamplerChannels = 0;
}

bool AnalyzerFeed::push (const float* interleaved, uint64_t numFrames)
{
    framesDecoded += numFrames;

    // Only the brief check-and-copy holds the analyzer; the wait for room is outside it, so
    // init, reset and the owner's revoke never wait behind a full ring.
    while (numFrames > 0)
    {
        uint64_t pushed = 0;
        const bool lent = session.withAnalyzer ([&] (LoudnessAnalyzer& analyzer)
        {
            if (analyzer.getNumChannels() != (uint32_t) numChannels)
                return;
            pushed = std::min (analyzer.getFreeFrameCount(), numFrames);
            if (pushed > 0)
            {
                analyzer.pushSamples (interleaved, pushed);
                // Counted while the analyzer is lent, so a revoked run never counts.
                if (sharedCount != nullptr)
                    sharedCount->fetch_add (pushed, std::memory_order_relaxed);
            }
        });

        if (! lent)
            return ! session.isStopRequested();   // nothing to measure into: decode on

        interleaved += pushed * (uint64_t) numChannels;
        numFrames -= pushed;

        if (numFrames > 0 && ! session.pause (waitStepMs))
            return false;
    }
    return ! session.isStopRequested();
}

//==============================================================================
FFmpegAudioInput::FFmpegAudioInput (const FFmpegFunctions& functions, const FFmpegLayout& l, DecoderSession& s,
                                    AnalyzerFeed& f)
    : ff (functions), layout (l), session (s), feed (f)
{
}

FFmpegAudioInput::~FFmpegAudioInput()
{
    close();
}

int FFmpegAudioInput::interruptCallback (void* session)
{
    return static_cast<const DecoderSession*> (session)->isStopRequested() ? 1 : 0;
}

void FFmpegAudioInput::close()
{
    if (frame != nullptr && ff.av_frame_free != nullptr)                ff.av_frame_free (&frame);
    if (packet != nullptr && ff.av_packet_free != nullptr)              ff.av_packet_free (&packet);
    if (codecContext != nullptr && ff.avcodec_free_context != nullptr)  ff.avcodec_free_context (&codecContext);
    if (formatContext != nullptr)                                       ff.avformat_close_input (&formatContext);

    frame = nullptr;
    packet = nullptr;
    codecContext = nullptr;
    formatContext = nullptr;
    audioStreamIndex = -1;
    skipUntilSeconds = 0.0;
}

bool FFmpegAudioInput::hasKnownDuration() const noexcept
{
    if (formatContext == nullptr)
        return false;
    const auto duration = layout.durationOf (formatContext);
    return duration != AV_NOPTS_VALUE && duration > 0;
}

double FFmpegAudioInput::getDurationSeconds() const noexcept
{
    return hasKnownDuration() ? (double) layout.durationOf (formatContext) / AV_TIME_BASE : 0.0;
}

bool FFmpegAudioInput::seekTo (double seconds)
{
    if (formatContext == nullptr || ff.avformat_seek_file == nullptr || ! hasKnownDuration())
        return false;

    const auto startTime = layout.startTimeOf (formatContext);
    const auto target = (startTime != AV_NOPTS_VALUE ? startTime : 0) + (int64_t) std::llround (seconds * AV_TIME_BASE);

    // At or before the target: the frames up to it are then skipped, so nothing is measured twice.
    if (ff.avformat_seek_file (formatContext, -1, INT64_MIN, target, target, 0) < 0)
        return false;

    skipUntilSeconds = seconds;
    return true;
}

int FFmpegAudioInput::samplesToSkip (const AVFrame* decoded) noexcept
{
    if (skipUntilSeconds <= 0.0)
        return 0;

    const auto timestamp = layout.timestampOf (decoded);
    auto* stream = layout.streamOf (formatContext, (unsigned) audioStreamIndex);
    const int rate = layout.sampleRateOf (decoded);
    if (timestamp == AV_NOPTS_VALUE || stream == nullptr || rate <= 0)
        return 0;

    const auto timeBase = layout.timeBaseOf (stream);
    const auto streamStart = layout.startTimeOf (stream);
    const double frameSeconds = (double) (timestamp - (streamStart != AV_NOPTS_VALUE ? streamStart : 0))
                              * av_q2d (timeBase);

    const auto skip = (int64_t) std::llround ((skipUntilSeconds - frameSeconds) * rate);
    if (skip <= 0)
    {
        skipUntilSeconds = 0.0;   // past the point: later timestamps are not second-guessed
        return 0;
    }
    return (int) std::min<int64_t> (skip, layout.numSamplesOf (decoded));
}

FFmpegAudioInput::OpenResult FFmpegAudioInput::open (const std::string& url, const Options& options)
{
    close();

    AVDictionary* dictionary = nullptr;
    if (ff.av_dict_set != nullptr)
        for (const auto& [key, value] : options.dictionary)
            ff.av_dict_set (&dictionary, key.c_str(), value.c_str(), 0);

    const AVInputFormat* inputFormat = nullptr;
    if (options.inputFormat != nullptr && ff.av_find_input_format != nullptr)
        inputFormat = ff.av_find_input_format (options.inputFormat);

    // A context of our own carries the interrupt callback, so a stop request ends a blocking
    // open or read at once instead of after FFmpeg's own time-outs and reconnects.
    if (ff.avformat_alloc_context != nullptr)
        if ((formatContext = ff.avformat_alloc_context()) != nullptr)
            layout.setInterruptCallback (formatContext, &FFmpegAudioInput::interruptCallback, &session);

    const int openResult = ff.avformat_open_input (&formatContext, url.c_str(), inputFormat, &dictionary);

    if (dictionary != nullptr && ff.av_dict_free != nullptr)
        ff.av_dict_free (&dictionary);

    if (openResult < 0 || formatContext == nullptr)
    {
        formatContext = nullptr;   // FFmpeg frees a caller's context when the open fails
        return { Failure::openFailed, openResult < 0 ? openResult : -1 };
    }

    const auto fail = [this] (Failure failure, int code = 0)
    {
        close();
        return OpenResult { failure, code };
    };

    if (const int result = ff.avformat_find_stream_info (formatContext, nullptr); result < 0)
        return fail (Failure::noStreamInfo, result);

    const AVCodec* decoder = nullptr;
    audioStreamIndex = ff.av_find_best_stream (formatContext, AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
    if (audioStreamIndex < 0 || decoder == nullptr)
        return fail (Failure::noAudioStream);

    const unsigned numStreams = layout.numStreamsOf (formatContext);
    for (unsigned i = 0; i < numStreams; ++i)
        if (auto* stream = layout.streamOf (formatContext, i); stream != nullptr && (int) i != audioStreamIndex)
            layout.setDiscard (stream, AVDISCARD_ALL);

    if ((codecContext = ff.avcodec_alloc_context3 (decoder)) == nullptr)
        return fail (Failure::codecContextFailed);

    AVCodecParameters* parameters = nullptr;
    if (auto* stream = layout.streamOf (formatContext, (unsigned) audioStreamIndex); stream != nullptr)
        parameters = layout.codecParOf (stream);

    if (parameters != nullptr && ff.avcodec_parameters_to_context != nullptr)
        ff.avcodec_parameters_to_context (codecContext, parameters);

    if (const int result = ff.avcodec_open2 (codecContext, decoder, nullptr); result < 0)
        return fail (Failure::codecOpenFailed, result);

    packet = ff.av_packet_alloc();
    frame = ff.av_frame_alloc();
    if (packet == nullptr || frame == nullptr)
        return fail (Failure::packetFrameFailed);

    if (! feed.hasFormat() && parameters != nullptr)
    {
        const auto rate = AnalyzerFeed::plausibleRate (layout.sampleRateOf (parameters));
        const auto channels = AnalyzerFeed::plausibleChannels (layout.channelsOf (parameters));
        if (rate != 0 && channels != 0)
            feed.setFormat (rate, channels);
    }

    return {};
}

bool FFmpegAudioInput::receiveFrames()
{
    while (ff.avcodec_receive_frame (codecContext, frame) >= 0)
    {
        const bool goOn = feed.deliver (frame, samplesToSkip (frame));
        if (ff.av_frame_unref != nullptr)
            ff.av_frame_unref (frame);
        if (! goOn)
            return false;
    }
    return ! session.isStopRequested();
}

FFmpegAudioInput::Step FFmpegAudioInput::step (int& errorCode)
{
    const int result = ff.av_read_frame (formatContext, packet);
    if (session.isStopRequested())
    {
        if (result >= 0 && ff.av_packet_unref != nullptr)
            ff.av_packet_unref (packet);
        return Step::stopped;
    }

    if (result == AVERROR_EOF)
        return Step::endOfInput;

    if (result < 0)
    {
        errorCode = result;
        return Step::readError;
    }

    if (layout.streamIndexOf (packet) != audioStreamIndex)
    {
        if (ff.av_packet_unref != nullptr)
            ff.av_packet_unref (packet);
        return Step::decoded;
    }

    const int sent = ff.avcodec_send_packet (codecContext, packet);
    if (ff.av_packet_unref != nullptr)
        ff.av_packet_unref (packet);

    if (sent < 0 && sent != AVERROR (EAGAIN))
        return Step::decoded;   // a damaged packet: the stream goes on

    return receiveFrames() ? Step::decoded : Step::stopped;
}

bool FFmpegAudioInput::drain()
{
    if (codecContext == nullptr || ff.avcodec_send_packet (codecContext, nullptr) < 0)
        return ! session.isStopRequested();
    return receiveFrames();
}

//==============================================================================
bool isNetworkUrl (const std::string& url)
{
    const auto colon = url.find (':');
    if (colon == std::string::npos || colon == 0)
        return false;

    // A scheme is letters, digits, '+', '-', '.' after a first letter; anything else before
    // the colon (a path such as ./a:b.wav) is a local name.
    for (size_t i = 0; i < colon; ++i)
    {
        const auto c = (unsigned char) url[i];
        if (! (std::isalpha (c) || (i > 0 && (std::isdigit (c) || c == '+' || c == '-' || c == '.'))))
            return false;
    }

    const auto scheme = juce::String (url.substr (0, colon)).toLowerCase();
    return scheme != "file";
}
