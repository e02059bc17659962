#include "DashStreamDecoder.h"

#include "FFmpegLoader.h"
#include "SampleConversion.h"

#include "analysis/LoudnessAnalyzer.h"

#include <cerrno>
#include <fcntl.h>
#include <set>
#include <stdlib.h>
#include <unistd.h>

namespace
{
    constexpr const char* segmentAnalyzeDuration = "2000000";   // microseconds
    constexpr const char* segmentProbeSize = "1000000";         // bytes

    /** One segment's temporary file, created exclusively (never through a link that someone
        else placed in the shared folder) under a name no other decoder or process can hold,
        and removed when it goes out of scope. */
    class TemporarySegmentFile
    {
    public:
        TemporarySegmentFile() = default;
        ~TemporarySegmentFile() { remove(); }

        bool write (const juce::MemoryBlock& data)
        {
            const auto name = juce::String (DashStreamDecoder::temporaryFilePrefix)
                            + juce::String (juce::Time::getMillisecondCounter()) + "_XXXXXX.mp4";
            auto pattern = DashStreamDecoder::getTemporaryDirectory().getChildFile (name).getFullPathName().toStdString();

            // mkostemps: O_CREAT | O_EXCL with a fresh random part, mode 0600.
            const int fd = ::mkostemps (pattern.data(), 4, O_CLOEXEC);
            if (fd < 0)
                return false;
            path = pattern;

            auto* bytes = static_cast<const char*> (data.getData());
            size_t remaining = data.getSize();
            bool ok = true;
            while (remaining > 0)
            {
                const auto written = ::write (fd, bytes, remaining);
                if (written < 0 && errno == EINTR)
                    continue;
                if (written <= 0)
                {
                    ok = false;
                    break;
                }
                bytes += written;
                remaining -= (size_t) written;
            }

            if (::close (fd) != 0)
                ok = false;
            if (! ok)
                remove();
            return ok;
        }

        const std::string& getPath() const noexcept { return path; }

        void remove()
        {
            if (! path.empty())
            {
                ::unlink (path.c_str());
                path.clear();
            }
        }

    private:
        std::string path;
        JUCE_DECLARE_NON_COPYABLE (TemporarySegmentFile)
    };

    // Status word: kind in the top 8 bits, segment position and count in 28 bits each.
    constexpr int positionShift = 28;
    constexpr uint64_t fieldMask = (uint64_t (1) << positionShift) - 1;
}

//==============================================================================
DashStreamDecoder::DashStreamDecoder() : DashStreamDecoder (FFmpegLoader::getDefaultLibraries()) {}

DashStreamDecoder::DashStreamDecoder (FFmpegLoader::Libraries& librariesToUse)
    : juce::Thread ("DashDecoder"), libraries (librariesToUse)
{
}

DashStreamDecoder::~DashStreamDecoder()
{
    stopThreadAndRelease();
    setState (DecoderState::Stopped);
}

void DashStreamDecoder::setAnalyzer (LoudnessAnalyzer* analyzerToFeed) noexcept
{
    analyzer = analyzerToFeed;
}

bool DashStreamDecoder::isFFmpegAvailable()
{
    return FFmpegLoader::isAvailable() || FFmpegLoader::tryLoad();
}

juce::File DashStreamDecoder::getTemporaryDirectory()
{
    return juce::File::getSpecialLocation (juce::File::tempDirectory);
}

void DashStreamDecoder::openAsync (const std::string& url)
{
    stopThreadAndRelease();
    setState (DecoderState::Stopped);

    streamUrl = url;
    setState (DecoderState::Connecting);
    setStatus (Status::connecting);
    startThread (juce::Thread::Priority::low);
}

void DashStreamDecoder::stopDecoding()
{
    stopThreadAndRelease();
    setState (DecoderState::Stopped);
}

void DashStreamDecoder::stopThreadAndRelease()
{
    signalThreadShouldExit();
    cancelActiveDownload();

    // Every blocking step of the run gives way to the exit request (downloads are cancelled,
    // waits are short steps, FFmpeg is interrupted), so the thread ends well within the wait.
    if (stopThread (stopWaitMs))
        closeDecoder();
    // Otherwise the objects are left to the thread rather than freed under it.
}

void DashStreamDecoder::cancelActiveDownload()
{
    // Counted in before the pointer is read: the decoder thread takes the pointer away and
    // then waits for the count to reach zero before it destroys the stream.
    cancelsInProgress.fetch_add (1);
    if (auto* download = activeDownload.load())
        download->cancel();
    cancelsInProgress.fetch_sub (1);
}

void DashStreamDecoder::closeDecoder()
{
    if (ff == nullptr)
        return;

    if (frame != nullptr && ff->av_frame_free != nullptr)    ff->av_frame_free (&frame);
    if (packet != nullptr && ff->av_packet_free != nullptr)  ff->av_packet_free (&packet);
    frame = nullptr;
    packet = nullptr;
}

int DashStreamDecoder::interruptCallback (void* decoder)
{
    return static_cast<DashStreamDecoder*> (decoder)->threadShouldExit() ? 1 : 0;
}

//==============================================================================
void DashStreamDecoder::setStatus (Status kind, uint32_t index, uint32_t count) noexcept
{
    statusWord.store (((uint64_t) kind << (2 * positionShift)) | (((uint64_t) index & fieldMask) << positionShift)
                      | ((uint64_t) count & fieldMask), std::memory_order_release);
}

void DashStreamDecoder::setStatusFromFailure (DashManifestParser::Failure failure) noexcept
{
    using Failure = DashManifestParser::Failure;
    if (failure == Failure::emptyResponse)      setStatus (Status::emptyResponse);
    else if (failure == Failure::parseError)    setStatus (Status::parseError);
    else if (failure == Failure::noAudio)       setStatus (Status::noAudio);
    else                                        setStatus (Status::downloadFailed);
}

juce::String DashStreamDecoder::getStatusText() const
{
    const auto word = statusWord.load (std::memory_order_acquire);
    const auto kind = (Status) (word >> (2 * positionShift));
    const auto position = juce::String ((word >> positionShift) & fieldMask) + "/" + juce::String (word & fieldMask);

    switch (kind)
    {
        case Status::idle:            return "Idle";
        case Status::connecting:      return "Connecting...";
        case Status::decoding:        return "Decoding DASH...";
        case Status::stopped:         return "Stopped";
        case Status::ffmpegNotFound:  return "FFmpeg not found";
        case Status::noSegments:      return "No segments found in MPD";
        case Status::downloadFailed:  return DashManifestParser::getFailureText (DashManifestParser::Failure::downloadFailed);
        case Status::emptyResponse:   return DashManifestParser::getFailureText (DashManifestParser::Failure::emptyResponse);
        case Status::parseError:      return DashManifestParser::getFailureText (DashManifestParser::Failure::parseError);
        case Status::noAudio:         return DashManifestParser::getFailureText (DashManifestParser::Failure::noAudio);
        case Status::staticSegment:   return "DASH: segment " + position;
        case Status::liveSegment:     return "DASH live: segment " + position;
    }
    return {};
}

//==============================================================================
bool DashStreamDecoder::readStream (const juce::String& url, const juce::String& extraHeaders, int timeoutMs,
                                    int64_t maxBytes, juce::MemoryBlock& out)
{
    // What URL::createInputStream does (a local file, or a web stream with the headers and the
    // connection time-out), with the web stream kept reachable so that a stop can cancel it.
    const juce::URL address (url);
    std::unique_ptr<juce::InputStream> in;
    juce::WebInputStream* web = nullptr;

    if (address.isLocalFile())
    {
        in = address.getLocalFile().createInputStream();
    }
    else
    {
        auto stream = std::make_unique<juce::WebInputStream> (address, false);
        if (extraHeaders.isNotEmpty())
            stream->withExtraHeaders (extraHeaders);
        stream->withConnectionTimeout (timeoutMs);
        web = stream.get();
        in = std::move (stream);

        // Published before the exit flag is tested below: a stop either sees the stream and
        // cancels it, or its request is seen here.
        activeDownload.store (web);
    }

    const auto unpublish = [this, web]
    {
        if (web == nullptr)
            return;
        activeDownload.store (nullptr);
        while (cancelsInProgress.load() != 0)
            juce::Thread::yield();
    };

    bool opened = in != nullptr && ! threadShouldExit();
    if (opened && web != nullptr)
        opened = web->connect (nullptr) && ! web->isError();

    if (! opened)
    {
        unpublish();
        return false;
    }

    out.reset();
    juce::HeapBlock<char> chunk ((size_t) downloadChunkBytes);
    bool ok = true;

    for (;;)
    {
        const int got = in->read (chunk.get(), downloadChunkBytes);
        if (got <= 0)
            break;

        // A body without end (a live stream named as a segment, say) must not fill the memory.
        if ((int64_t) out.getSize() + got > maxBytes)
        {
            ok = false;
            break;
        }

        out.append (chunk.get(), (size_t) got);
        if (threadShouldExit())
        {
            ok = false;
            break;
        }
    }

    unpublish();
    return ok && ! threadShouldExit();
}

bool DashStreamDecoder::downloadData (const juce::String& url, juce::MemoryBlock& out)
{
    return readStream (url, {}, segmentTimeoutMs, maxSegmentBytes, out) && out.getSize() > 0;
}

bool DashStreamDecoder::fetchAndParseMPD (const juce::String& mpdUrl, SegmentInfo& info)
{
    juce::MemoryBlock body;
    if (! readStream (mpdUrl, manifestAcceptHeader, manifestTimeoutMs, maxManifestBytes, body))
    {
        setStatus (Status::downloadFailed);
        return false;
    }

    const auto text = juce::String::createStringFromData (body.getData(), (int) body.getSize());
    body.reset();

    if (const auto failure = DashManifestParser::parse (text, mpdUrl, info, juce::Time::currentTimeMillis());
        failure != DashManifestParser::Failure::none)
    {
        setStatusFromFailure (failure);
        return false;
    }
    return true;
}

//==============================================================================
bool DashStreamDecoder::decodeSegmentData (const juce::MemoryBlock& data)
{
    if (data.isEmpty())
        return false;

    TemporarySegmentFile file;
    if (! file.write (data))
        return false;

    AVDictionary* options = nullptr;
    if (ff->av_dict_set != nullptr)
    {
        ff->av_dict_set (&options, "analyzeduration", segmentAnalyzeDuration, 0);
        ff->av_dict_set (&options, "probesize", segmentProbeSize, 0);
    }

    // A context of our own carries the interrupt callback, so a stop ends probing at once.
    AVFormatContext* input = nullptr;
    if (ff->avformat_alloc_context != nullptr)
        if ((input = ff->avformat_alloc_context()) != nullptr)
            layout->setInterruptCallback (input, &DashStreamDecoder::interruptCallback, this);

    const int openResult = ff->avformat_open_input (&input, file.getPath().c_str(), nullptr, &options);

    if (options != nullptr && ff->av_dict_free != nullptr)
        ff->av_dict_free (&options);

    // The open input reads through its own descriptor: the name can go now, so no file is
    // left behind whatever happens next.
    file.remove();

    if (openResult < 0 || input == nullptr)
        return false;   // FFmpeg frees a caller's context when the open fails

    AVCodecContext* context = nullptr;
    const auto release = [&]
    {
        if (context != nullptr && ff->avcodec_free_context != nullptr)
            ff->avcodec_free_context (&context);
        ff->avformat_close_input (&input);
    };

    if (ff->avformat_find_stream_info (input, nullptr) < 0)
    {
        release();
        return false;
    }

    const AVCodec* decoder = nullptr;
    const int streamIndex = ff->av_find_best_stream (input, AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
    if (streamIndex < 0 || decoder == nullptr)
    {
        release();
        return false;
    }

    AVCodecParameters* parameters = nullptr;
    if (auto* stream = layout->streamOf (input, (unsigned) streamIndex))
        parameters = layout->codecParOf (stream);

    // The analyzer is set up again only when the format changes, so the measurement runs
    // on across segment boundaries.
    const auto rate = probeSampleRate (parameters, layout);
    const auto channels = probeChannels (parameters, layout);
    if (rate != sampleRate.load (std::memory_order_relaxed) || channels != numChannels.load (std::memory_order_relaxed))
    {
        sampleRate.store (rate, std::memory_order_relaxed);
        numChannels.store (channels, std::memory_order_relaxed);
        if (analyzer != nullptr)
            analyzer->init (rate, (uint32_t) channels);
    }

    context = ff->avcodec_alloc_context3 (decoder);
    if (context == nullptr)
    {
        release();
        return false;
    }

    if (ff->avcodec_parameters_to_context != nullptr && parameters != nullptr)
        ff->avcodec_parameters_to_context (context, parameters);

    if (ff->avcodec_open2 (context, decoder, nullptr) < 0)
    {
        release();
        return false;
    }

    if (packet == nullptr) packet = ff->av_packet_alloc();
    if (frame == nullptr)  frame = ff->av_frame_alloc();
    if (packet == nullptr || frame == nullptr)
    {
        release();
        return false;
    }

    bool decoded = false;

    while (! threadShouldExit() && ff->av_read_frame (input, packet) >= 0)
    {
        if (layout->streamIndexOf (packet) != streamIndex)
        {
            if (ff->av_packet_unref != nullptr)
                ff->av_packet_unref (packet);
            continue;
        }

        const int sent = ff->avcodec_send_packet (context, packet);
        if (ff->av_packet_unref != nullptr)
            ff->av_packet_unref (packet);
        if (sent < 0)
            continue;

        while (! threadShouldExit() && ff->avcodec_receive_frame (context, frame) >= 0)
        {
            deliverFrame();
            if (ff->av_frame_unref != nullptr)
                ff->av_frame_unref (frame);
            decoded = true;
        }
    }

    // Frames still inside the codec go with the context: a segment is not drained.
    release();
    return decoded;
}

void DashStreamDecoder::deliverFrame()
{
    const int numSamples = layout->numSamplesOf (frame);
    const int channels = numChannels.load (std::memory_order_relaxed);
    if (numSamples < 1 || analyzer == nullptr || channels <= 0)
        return;

    const int format = layout->formatOf (frame);
    if (! SampleConversion::isSupported (format))
        return;

    const size_t needed = (size_t) numSamples * (size_t) channels;
    if (sampleBuffer.size() < needed)
        sampleBuffer.resize (needed);

    // The frame's own channel count bounds what is read; channels it lacks become silence.
    const int frameChannels = layout->channelsOf (frame);
    const int numPlanes = layout->numPlanesOf (frame, SampleConversion::isPlanar (format));

    if (SampleConversion::toInterleavedFloat (format, layout->planesOf (frame), numPlanes, frameChannels,
                                              numSamples, sampleBuffer.data(), channels))
        analyzer->pushSamples (sampleBuffer.data(), (uint64_t) numSamples);
}

//==============================================================================
bool DashStreamDecoder::pauseUnlessExit (int milliseconds)
{
    for (int waited = 0; waited < milliseconds; waited += liveWaitStepMs)
    {
        if (threadShouldExit())
            return false;
        wait (liveWaitStepMs);
    }
    return ! threadShouldExit();
}

bool DashStreamDecoder::playSegment (const juce::String& url)
{
    juce::MemoryBlock media;
    if (! downloadData (url, media))
        return false;

    juce::MemoryBlock playable (initSegmentData);
    playable.append (media.getData(), media.getSize());
    media.reset();

    return decodeSegmentData (playable);
}

void DashStreamDecoder::runStatic (const SegmentInfo& info)
{
    const auto count = (uint32_t) info.segmentUrls.size();

    for (uint32_t i = 0; i < count; ++i)
    {
        if (threadShouldExit())
            return;

        setStatus (Status::staticSegment, i + 1, count);
        if (! playSegment (info.segmentUrls[i]))
            return;
    }
}

void DashStreamDecoder::runLive (SegmentInfo info)
{
    // Segments decoded in this run that the current list still names: after a refresh,
    // decoding resumes after the last of them, so nothing measured is replayed and nothing
    // newer (nor a segment that was not yet available last time) is skipped.
    std::set<juce::String> decoded;
    size_t next = 0;

    for (;;)
    {
        if (threadShouldExit())
            return;

        const auto count = (uint32_t) info.segmentUrls.size();
        for (size_t i = next; i < count; ++i)
        {
            if (threadShouldExit())
                return;

            setStatus (Status::liveSegment, (uint32_t) i + 1, count);
            if (playSegment (info.segmentUrls[i]))
                decoded.insert (info.segmentUrls[i]);
        }
        next = count;

        const int waitMs = info.segmentDuration > 0.0 ? (int) std::min (info.segmentDuration * 1000.0, 3600000.0)
                                                      : defaultLiveWaitMs;
        if (! pauseUnlessExit (waitMs))
            return;

        SegmentInfo fresh;
        if (! fetchAndParseMPD (juce::String (currentUrl), fresh))
        {
            // The old list stays (it is used up, so the next cycle goes straight to the wait).
            if (! pauseUnlessExit (refreshFailurePauseMs))
                return;
            continue;
        }

        size_t resume = 0;
        std::set<juce::String> stillListed;
        for (size_t i = 0; i < fresh.segmentUrls.size(); ++i)
        {
            if (decoded.count (fresh.segmentUrls[i]) != 0)
            {
                resume = i + 1;
                stillListed.insert (fresh.segmentUrls[i]);
            }
        }

        decoded = std::move (stillListed);
        info = std::move (fresh);
        next = resume;
    }
}

void DashStreamDecoder::finishWithError()
{
    setState (DecoderState::Error);
    if (onError)
        onError (getStatusText());
}

void DashStreamDecoder::run()
{
    if (! libraries.tryLoad())
    {
        setStatus (Status::ffmpegNotFound);
        setState (DecoderState::Error);
        return;
    }

    ff = libraries.getFunctions();
    layout = libraries.getLayout();

    currentUrl = streamUrl;
    const juce::String url (currentUrl);

    SegmentInfo info;
    if (! fetchAndParseMPD (url, info))
    {
        // A download cut short by a stop request is no manifest failure.
        if (threadShouldExit())
        {
            setStatus (Status::stopped);
            setState (DecoderState::Stopped);
            return;
        }
        finishWithError();
        return;
    }

    if (info.segmentUrls.empty())
    {
        setStatus (Status::noSegments);
        finishWithError();
        return;
    }

    setState (DecoderState::Decoding);
    setStatus (Status::decoding);

    initSegmentData.reset();
    if (info.initUrl.isNotEmpty() && ! downloadData (info.initUrl, initSegmentData))
        initSegmentData.reset();

    if (! threadShouldExit())
    {
        if (info.isDynamic)
            runLive (std::move (info));
        else
            runStatic (info);
    }

    setStatus (Status::stopped);
    setState (DecoderState::Stopped);
}
