#include "FFmpegAudioInput.h"

#include "FFmpegLoader.h"
#include "SampleConversion.h"

#include "analysis/LoudnessAnalyzer.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <limits>

//==============================================================================
bool isHttpErrorCode (int code) noexcept
{
    return code == AVERROR_HTTP_BAD_REQUEST || code == AVERROR_HTTP_UNAUTHORIZED || code == AVERROR_HTTP_FORBIDDEN
        || code == AVERROR_HTTP_NOT_FOUND || code == AVERROR_HTTP_OTHER_4XX || code == AVERROR_HTTP_SERVER_ERROR;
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
    freeIoContext();

    frame = nullptr;
    packet = nullptr;
    codecContext = nullptr;
    formatContext = nullptr;
    audioStreamIndex = -1;
    byteSource = nullptr;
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

double FFmpegAudioInput::secondsOf (const AVFrame* decoded) const noexcept
{
    const auto timestamp = layout.timestampOf (decoded);
    auto* stream = layout.streamOf (formatContext, (unsigned) audioStreamIndex);
    if (timestamp == AV_NOPTS_VALUE || stream == nullptr)
        return std::numeric_limits<double>::quiet_NaN();
    return (double) timestamp * av_q2d (layout.timeBaseOf (stream));
}

void FFmpegAudioInput::freeIoContext()
{
    if (ioContext == nullptr)
        return;
    ff.av_freep (layout.bufferOf (ioContext));
    ff.avio_context_free (&ioContext);
    ioContext = nullptr;
}

int FFmpegAudioInput::readCallback (void* source, uint8_t* buffer, int size)
{
    const int got = static_cast<ByteSource*> (source)->read (buffer, size);
    return got > 0 ? got : AVERROR_EOF;
}

int64_t FFmpegAudioInput::seekCallback (void* source, int64_t offset, int whence)
{
    return static_cast<ByteSource*> (source)->seek (offset, whence);
}

FFmpegAudioInput::OpenResult FFmpegAudioInput::open (const std::string& url, const Options& options)
{
    close();
    return openInput (url.c_str(), options);
}

FFmpegAudioInput::OpenResult FFmpegAudioInput::open (ByteSource& source, const Options& options)
{
    close();

    constexpr int bufferBytes = 32768;
    auto* buffer = static_cast<unsigned char*> (ff.av_malloc (bufferBytes));
    if (buffer == nullptr)
        return { Failure::openFailed, AVERROR (ENOMEM) };

    byteSource = &source;
    ioContext = ff.avio_alloc_context (buffer, bufferBytes, 0, &source, &FFmpegAudioInput::readCallback, nullptr,
                                       source.canSeek() ? &FFmpegAudioInput::seekCallback : nullptr);
    if (ioContext == nullptr)
    {
        ff.av_freep (&buffer);
        return { Failure::openFailed, AVERROR (ENOMEM) };
    }

    return openInput ("", options);
}

FFmpegAudioInput::OpenResult FFmpegAudioInput::openInput (const char* url, const Options& options)
{
    AVDictionary* dictionary = nullptr;
    int64_t streamInfoProbeBytes = 0;
    if (ff.av_dict_set != nullptr)
        for (const auto& [key, value] : options.dictionary)
        {
            const bool headerProbe = key == "probesize" && options.headerProbeBytes > 0;
            if (headerProbe)
                streamInfoProbeBytes = juce::String (value).getLargeIntValue();
            ff.av_dict_set (&dictionary, key.c_str(), headerProbe ? std::to_string (options.headerProbeBytes).c_str() : value.c_str(), 0);
        }

    const AVInputFormat* inputFormat = nullptr;
    if (options.inputFormat != nullptr && ff.av_find_input_format != nullptr)
        inputFormat = ff.av_find_input_format (options.inputFormat);

    // A context of our own carries the interrupt callback, so a stop request ends a blocking
    // open or read at once instead of after FFmpeg's own time-outs and reconnects.
    if (ff.avformat_alloc_context != nullptr)
        if ((formatContext = ff.avformat_alloc_context()) != nullptr)
            layout.setInterruptCallback (formatContext, &FFmpegAudioInput::interruptCallback, &session);

    if (ioContext != nullptr)
    {
        if (formatContext == nullptr)
        {
            freeIoContext();
            return { Failure::openFailed, AVERROR (ENOMEM) };
        }
        layout.setIoContext (formatContext, ioContext);
    }

    const int openResult = ff.avformat_open_input (&formatContext, url, inputFormat, &dictionary);

    if (dictionary != nullptr && ff.av_dict_free != nullptr)
        ff.av_dict_free (&dictionary);

    if (openResult < 0 || formatContext == nullptr)
    {
        formatContext = nullptr;   // FFmpeg frees a caller's context when the open fails, not our I/O
        freeIoContext();
        return { Failure::openFailed, openResult < 0 ? openResult : -1 };
    }

    const auto fail = [this] (Failure failure, int code = 0)
    {
        close();
        return OpenResult { failure, code };
    };

    if (streamInfoProbeBytes > 0)
        layout.setProbeSize (formatContext, streamInfoProbeBytes);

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
        const bool goOn = feed.deliver (frame, samplesToSkip (frame), secondsOf (frame));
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

    if (byteSource != nullptr)
        if (auto* stream = layout.streamOf (formatContext, (unsigned) audioStreamIndex); stream != nullptr)
            if (const auto pts = layout.ptsOf (packet); pts != AV_NOPTS_VALUE)
                byteSource->audioPacketRead (layout.positionOf (packet), (double) pts * av_q2d (layout.timeBaseOf (stream)));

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
