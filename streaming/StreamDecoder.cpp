#include "StreamDecoder.h"

#include "FFmpegLoader.h"
#include "SampleConversion.h"

#include "analysis/LoudnessAnalyzer.h"

namespace
{
    constexpr int minSampleRate = 8000, maxSampleRate = 192000, fallbackSampleRate = 48000;
    constexpr int minChannels = 1, maxChannels = 64, fallbackChannels = 2;

    constexpr const char* protocolWhitelist = "file,http,https,tcp,tls,crypto,data";
}

uint32_t probeSampleRate (const AVCodecParameters* parameters, const FFmpegLayout* layout)
{
    if (parameters == nullptr || layout == nullptr)
        return (uint32_t) fallbackSampleRate;
    const int rate = layout->sampleRateOf (parameters);
    return (uint32_t) (rate >= minSampleRate && rate <= maxSampleRate ? rate : fallbackSampleRate);
}

int32_t probeChannels (const AVCodecParameters* parameters, const FFmpegLayout* layout)
{
    if (parameters == nullptr || layout == nullptr)
        return fallbackChannels;
    const int channels = layout->channelsOf (parameters);
    return channels >= minChannels && channels <= maxChannels ? channels : fallbackChannels;
}

uint32_t probeSampleRate (const AVCodecParameters* parameters)
{
    return probeSampleRate (parameters, FFmpegLoader::getLayout());
}

int32_t probeChannels (const AVCodecParameters* parameters)
{
    return probeChannels (parameters, FFmpegLoader::getLayout());
}

//==============================================================================
StreamDecoder::StreamDecoder() : StreamDecoder (FFmpegLoader::getDefaultLibraries()) {}

StreamDecoder::StreamDecoder (FFmpegLoader::Libraries& librariesToUse)
    : juce::Thread ("StreamDecoder"), libraries (librariesToUse)
{
}

StreamDecoder::~StreamDecoder()
{
    stopThreadAndRelease();
    setState (DecoderState::Stopped);
}

void StreamDecoder::setAnalyzer (LoudnessAnalyzer* analyzerToFeed)
{
    analyzer = analyzerToFeed;
}

bool StreamDecoder::isFFmpegAvailable()
{
    return FFmpegLoader::isAvailable() || FFmpegLoader::tryLoad();
}

void StreamDecoder::openAsync (const std::string& url)
{
    stopThreadAndRelease();
    setState (DecoderState::Stopped);

    streamUrl = url;
    setState (DecoderState::Connecting);
    setStatus (Status::connecting);
    startThread (juce::Thread::Priority::low);
}

void StreamDecoder::stopDecoding()
{
    stopThreadAndRelease();
    setState (DecoderState::Stopped);
}

void StreamDecoder::stopThreadAndRelease()
{
    running.store (false, std::memory_order_release);

    // Blocking FFmpeg calls are interrupted by interruptCallback once the exit is signalled,
    // so the thread ends well within the wait.
    if (stopThread (stopWaitMs))
        closeStream();
    // Otherwise the thread may still hold the objects: they are left to it rather than freed under it.
}

void StreamDecoder::closeStream()
{
    if (ff == nullptr)
        return;

    if (frame != nullptr && ff->av_frame_free != nullptr)          ff->av_frame_free (&frame);
    if (packet != nullptr && ff->av_packet_free != nullptr)        ff->av_packet_free (&packet);
    if (codecContext != nullptr && ff->avcodec_free_context != nullptr) ff->avcodec_free_context (&codecContext);
    if (formatContext != nullptr)                                  ff->avformat_close_input (&formatContext);

    frame = nullptr;
    packet = nullptr;
    codecContext = nullptr;
    formatContext = nullptr;
    audioStreamIndex = -1;
}

int StreamDecoder::interruptCallback (void* decoder)
{
    return static_cast<StreamDecoder*> (decoder)->threadShouldExit() ? 1 : 0;
}

void StreamDecoder::setStatus (Status newStatus, int code) noexcept
{
    statusCode.store (code, std::memory_order_relaxed);
    statusKind.store ((int32_t) newStatus, std::memory_order_release);
}

juce::String StreamDecoder::getStatusText() const
{
    const auto kind = (Status) statusKind.load (std::memory_order_acquire);
    const auto code = juce::String (statusCode.load (std::memory_order_relaxed));

    switch (kind)
    {
        case Status::idle:               return "Idle";
        case Status::connecting:         return "Connecting...";
        case Status::decoding:           return "Decoding...";
        case Status::stopped:            return "Stopped";
        case Status::streamEnded:        return "Stream ended";
        case Status::readGaveUp:         return "Read error (gave up after retries)";
        case Status::ffmpegNotFound:     return "FFmpeg not found";
        case Status::openFailed:         return "Open failed (err=" + code + ")";
        case Status::noStreamInfo:       return "No stream info (err=" + code + ")";
        case Status::noAudioStream:      return "No audio stream found";
        case Status::codecContextFailed: return "Failed to alloc codec context";
        case Status::codecOpenFailed:    return "Codec open failed (err=" + code + ")";
        case Status::packetFrameFailed:  return "Failed to alloc packet/frame";
        case Status::format:
            return juce::String (getSampleRate()) + "Hz " + juce::String ((uint32_t) getNumChannels()) + "ch";
    }
    return {};
}

bool StreamDecoder::open (const std::string& url)
{
    if (! libraries.tryLoad())
    {
        setStatus (Status::ffmpegNotFound);
        return false;
    }

    ff = libraries.getFunctions();
    layout = libraries.getLayout();
    closeStream();

    const bool isHls = url.find (".m3u8") != std::string::npos;
    const bool isDash = url.find (".mpd") != std::string::npos;

    AVDictionary* options = nullptr;
    if (ff->av_dict_set != nullptr)
    {
        auto set = [&] (const char* key, const char* value) { ff->av_dict_set (&options, key, value, 0); };
        if (isHls)
        {
            set ("extension_picky", "0");
            set ("live_start_index", "-1");
        }
        if (isDash)
            set ("live_start_index", "-1");
        set ("allowed_extensions", "ALL");
        set ("protocol_whitelist", protocolWhitelist);
        set ("reconnect", "1");
        set ("reconnect_streamed", "1");
        set ("rw_timeout", "2000000");
        set ("http_persistent", "1");
        set ("http_multiple", "1");
        set ("analyzeduration", "500000");
        set ("probesize", "200000");
    }

    const AVInputFormat* inputFormat = nullptr;
    if (ff->av_find_input_format != nullptr && (isHls || isDash))
        inputFormat = ff->av_find_input_format (isDash ? "dash" : "hls");

    // A context of our own carries the interrupt callback, so that a stop request ends a
    // blocking open or read at once instead of after FFmpeg's own time-outs and reconnects.
    if (ff->avformat_alloc_context != nullptr)
        if ((formatContext = ff->avformat_alloc_context()) != nullptr)
            layout->setInterruptCallback (formatContext, &StreamDecoder::interruptCallback, this);

    const int openResult = ff->avformat_open_input (&formatContext, url.c_str(), inputFormat, &options);

    if (options != nullptr && ff->av_dict_free != nullptr)
        ff->av_dict_free (&options);

    if (openResult < 0 || formatContext == nullptr)
    {
        formatContext = nullptr; // FFmpeg frees a caller's context when the open fails
        setStatus (Status::openFailed, openResult < 0 ? openResult : -1);
        return false;
    }

    if (const int result = ff->avformat_find_stream_info (formatContext, nullptr); result < 0)
    {
        setStatus (Status::noStreamInfo, result);
        closeStream();
        return false;
    }

    const AVCodec* decoder = nullptr;
    audioStreamIndex = ff->av_find_best_stream (formatContext, AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
    if (audioStreamIndex < 0 || decoder == nullptr)
    {
        setStatus (Status::noAudioStream);
        closeStream();
        return false;
    }

    const unsigned numStreams = layout->numStreamsOf (formatContext);
    for (unsigned i = 0; i < numStreams; ++i)
        if (auto* stream = layout->streamOf (formatContext, i); stream != nullptr && (int) i != audioStreamIndex)
            layout->setDiscard (stream, AVDISCARD_ALL);

    codecContext = ff->avcodec_alloc_context3 (decoder);
    if (codecContext == nullptr)
    {
        setStatus (Status::codecContextFailed);
        closeStream();
        return false;
    }

    if (ff->avcodec_parameters_to_context != nullptr)
    {
        if (auto* stream = layout->streamOf (formatContext, (unsigned) audioStreamIndex); stream != nullptr)
        {
            if (auto* parameters = layout->codecParOf (stream); parameters != nullptr)
            {
                ff->avcodec_parameters_to_context (codecContext, parameters);
                sampleRate.store (probeSampleRate (parameters, layout), std::memory_order_release);
                numChannels.store (probeChannels (parameters, layout), std::memory_order_release);
            }
        }
    }

    if (const int result = ff->avcodec_open2 (codecContext, decoder, nullptr); result < 0)
    {
        setStatus (Status::codecOpenFailed, result);
        closeStream();
        return false;
    }

    packet = ff->av_packet_alloc();
    frame = ff->av_frame_alloc();
    if (packet == nullptr || frame == nullptr)
    {
        setStatus (Status::packetFrameFailed);
        closeStream();
        return false;
    }

    const auto rate = getSampleRate();
    const auto channels = getNumChannels();
    if (analyzer != nullptr && rate != 0 && channels != 0)
        analyzer->init (rate, (uint32_t) channels);

    setStatus (Status::format);
    return true;
}

void StreamDecoder::run()
{
    if (! open (streamUrl))
    {
        setState (DecoderState::Error);
        return;
    }

    running.store (true, std::memory_order_release);
    setState (DecoderState::Decoding);
    setStatus (Status::decoding);

    int consecutiveFailures = 0;
    bool endedWithMessage = false;

    while (! threadShouldExit() && running.load (std::memory_order_acquire))
    {
        const int result = ff->av_read_frame (formatContext, packet);

        if (result == AVERROR_EOF)
        {
            setStatus (Status::streamEnded);
            endedWithMessage = true;
            break;
        }

        if (result < 0)
        {
            if (consecutiveFailures < maxReadRetries)
            {
                ++consecutiveFailures;
                wait (readRetryDelayMs);
                if (threadShouldExit())
                    break;
                continue;
            }
            setStatus (Status::readGaveUp);
            endedWithMessage = true;
            break;
        }

        consecutiveFailures = 0;

        if (layout->streamIndexOf (packet) != audioStreamIndex)
        {
            if (ff->av_packet_unref != nullptr)
                ff->av_packet_unref (packet);
            continue;
        }

        const int sent = ff->avcodec_send_packet (codecContext, packet);
        if (ff->av_packet_unref != nullptr)
            ff->av_packet_unref (packet);
        if (sent < 0 || threadShouldExit())
            continue;

        while (ff->avcodec_receive_frame (codecContext, frame) >= 0)
        {
            deliverFrame();
            if (ff->av_frame_unref != nullptr)
                ff->av_frame_unref (frame);
            if (threadShouldExit())
                break;
        }
    }

    running.store (false, std::memory_order_release);
    setState (DecoderState::Stopped);
    if (! endedWithMessage)
        setStatus (Status::stopped);
}

void StreamDecoder::deliverFrame()
{
    const int numSamples = layout->numSamplesOf (frame);
    const int channels = getNumChannels();
    if (numSamples < 1 || analyzer == nullptr || channels <= 0)
        return;

    const int format = layout->formatOf (frame);
    if (! SampleConversion::isSupported (format))
        return;

    const size_t needed = (size_t) numSamples * (size_t) channels;
    if (sampleBuffer.size() < needed)
        sampleBuffer.resize (needed);

    // The frame's own channel count bounds what is read; missing channels become silence.
    const int frameChannels = layout->channelsOf (frame);
    const int numPlanes = layout->numPlanesOf (frame, SampleConversion::isPlanar (format));

    if (SampleConversion::toInterleavedFloat (format, layout->planesOf (frame), numPlanes, frameChannels,
                                              numSamples, sampleBuffer.data(), channels))
        analyzer->pushSamples (sampleBuffer.data(), (uint64_t) numSamples);
}
