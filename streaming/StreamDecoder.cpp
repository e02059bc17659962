#include "StreamDecoder.h"

#include "FFmpegLoader.h"
#include "SampleConversion.h"

#include "analysis/LoudnessAnalyzer.h"

#include <optional>

namespace
{
    constexpr int minSampleRate = 8000, maxSampleRate = 192000, fallbackSampleRate = 48000;
    constexpr int minChannels = 1, maxChannels = 64, fallbackChannels = 2;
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
namespace
{
    enum class Status : int32_t
    {
        idle, connecting, decoding, stopped, streamEnded, readGaveUp, ffmpegNotFound, openFailed,
        noStreamInfo, noAudioStream, codecContextFailed, codecOpenFailed, packetFrameFailed, format,
        startUnreachable
    };

    Status statusOf (FFmpegAudioInput::Failure failure)
    {
        switch (failure)
        {
            case FFmpegAudioInput::Failure::none:               break;
            case FFmpegAudioInput::Failure::openFailed:         return Status::openFailed;
            case FFmpegAudioInput::Failure::noStreamInfo:       return Status::noStreamInfo;
            case FFmpegAudioInput::Failure::noAudioStream:      return Status::noAudioStream;
            case FFmpegAudioInput::Failure::codecContextFailed: return Status::codecContextFailed;
            case FFmpegAudioInput::Failure::codecOpenFailed:    return Status::codecOpenFailed;
            case FFmpegAudioInput::Failure::packetFrameFailed:  return Status::packetFrameFailed;
        }
        return Status::openFailed;
    }

    // A network URL may only lead to the network: its playlists cannot name local files or
    // devices, and HLS keeps its own guard on segment names. What the user typed as a local
    // name is theirs to read.
    constexpr const char* networkProtocols = "http,https,tcp,tls,crypto";
    constexpr const char* localProtocols = "file,http,https,tcp,tls,crypto";

    FFmpegAudioInput::Options optionsFor (const std::string& url)
    {
        const bool isHls = url.find (".m3u8") != std::string::npos;
        const bool isDash = url.find (".mpd") != std::string::npos;
        const bool remote = isNetworkUrl (url);

        FFmpegAudioInput::Options options;
        auto& d = options.dictionary;
        if (isHls)
        {
            d.emplace_back ("extension_picky", "0");
            d.emplace_back ("live_start_index", "-1");
        }
        if (isDash)
            d.emplace_back ("live_start_index", "-1");
        if (! remote)
            d.emplace_back ("allowed_extensions", "ALL");
        d.emplace_back ("protocol_whitelist", remote ? networkProtocols : localProtocols);
        d.emplace_back ("reconnect", "1");
        d.emplace_back ("reconnect_streamed", "1");
        // FFmpeg's own retries cover a blip (0, 1 and 3 s); a longer outage ends the read, so the
        // source's reconnect back-off takes over and counts it, instead of minutes inside one read.
        d.emplace_back ("reconnect_delay_max", "4");
        d.emplace_back ("rw_timeout", "2000000");
        d.emplace_back ("http_persistent", "1");
        d.emplace_back ("http_multiple", "1");
        d.emplace_back ("analyzeduration", "500000");
        d.emplace_back ("probesize", "200000");

        if (isHls || isDash)
            options.inputFormat = isDash ? "dash" : "hls";
        return options;
    }
}

/** One run of a decoder: what its worker owns, kept alive by the worker after a hand-off. */
class StreamDecoder::Job
{
public:
    Job (FFmpegLoader::Libraries& l, std::string urlToOpen, DecoderStart startAt, std::shared_ptr<DecoderSession> s,
         std::shared_ptr<Report> r)
        : libraries (l), url (std::move (urlToOpen)), start (startAt), session (std::move (s)), report (std::move (r))
    {
    }

    void run()
    {
        if (! libraries.tryLoad())
        {
            publish (Status::ffmpegNotFound, DecoderState::Error);
            return;
        }

        AnalyzerFeed feed (*libraries.getFunctions(), *libraries.getLayout(), *session);
        feed.continueInto (&report->facts.framesDelivered, start.keepMeasurement);
        FFmpegAudioInput input (*libraries.getFunctions(), *libraries.getLayout(), *session, feed);

        if (const auto opened = input.open (url, optionsFor (url)); ! opened)
        {
            if (session->isStopRequested())
            {
                publish (statusOf (opened.failure), DecoderState::Stopped, opened.code);
                return;
            }
            markFailed (isHttpErrorCode (opened.code));
            publish (statusOf (opened.failure), DecoderState::Error, opened.code);
            return;
        }

        // Only the network is reopened: a local pipe without a writer would block its reopen for good.
        const bool live = isNetworkUrl (url) && ! input.hasKnownDuration();
        session->ifGranted ([&] { report->facts.live.store (live, std::memory_order_relaxed); });

        if (start.startSeconds > 0.0 && (live || ! input.seekTo (start.startSeconds)))
        {
            session->ifGranted ([this] { report->facts.startUnreachable.store (true, std::memory_order_relaxed); });
            markFailed (false);
            publish (Status::startUnreachable, DecoderState::Error);
            return;
        }

        publishFormat (feed);
        session->ifGranted ([this]
        {
            report->running.store (true, std::memory_order_release);
            report->state.store ((int32_t) DecoderState::Decoding, std::memory_order_release);
        });
        publish (Status::decoding);

        const auto ending = decode (input, feed);

        session->ifGranted ([this] { report->running.store (false, std::memory_order_release); });
        if (ending == Status::streamEnded)
        {
            const auto reached = start.startSeconds + (double) feed.getFramesDecoded() / juce::jmax (1u, feed.getSampleRate());
            const bool cutShort = ! live && reached < input.getDurationSeconds() - cutShortSeconds;
            session->ifGranted ([&]
            {
                report->facts.cutShort.store (cutShort, std::memory_order_relaxed);
                report->facts.reachedEnd.store (true, std::memory_order_relaxed);
            });
        }
        else if (ending == Status::readGaveUp)
            markFailed (isHttpErrorCode (lastReadError));
        publish (ending, DecoderState::Stopped);
    }

private:
    Status decode (FFmpegAudioInput& input, AnalyzerFeed& feed)
    {
        int consecutiveFailures = 0;
        bool formatPublished = feed.hasFormat();

        for (;;)
        {
            int error = 0;
            const auto step = input.step (error);

            if (! formatPublished && feed.hasFormat())
                formatPublished = publishFormat (feed);

            switch (step)
            {
                case FFmpegAudioInput::Step::decoded:
                    consecutiveFailures = 0;
                    break;

                case FFmpegAudioInput::Step::endOfInput:
                    // The codec's last frames and the resampler's tail belong to the programme.
                    if (input.drain() && feed.finish())
                        return Status::streamEnded;
                    return Status::stopped;

                case FFmpegAudioInput::Step::readError:
                    lastReadError = error;
                    if (consecutiveFailures++ >= maxReadRetries)
                        return Status::readGaveUp;
                    if (! session->pause (readRetryDelayMs))
                        return Status::stopped;
                    break;

                case FFmpegAudioInput::Step::stopped:
                    return Status::stopped;
            }
        }
    }

    bool publishFormat (const AnalyzerFeed& feed)
    {
        if (! feed.hasFormat())
            return false;
        session->ifGranted ([&]
        {
            report->sampleRate.store (feed.getSampleRate(), std::memory_order_release);
            report->numChannels.store (feed.getNumChannels(), std::memory_order_release);
        });
        return true;
    }

    void markFailed (bool onHttpError)
    {
        session->ifGranted ([&]
        {
            report->facts.httpError.store (onHttpError, std::memory_order_relaxed);
            report->facts.failed.store (true, std::memory_order_release);
        });
    }

    void publish (Status status, std::optional<DecoderState> state = {}, int code = 0)
    {
        session->ifGranted ([&]
        {
            report->statusCode.store (code, std::memory_order_relaxed);
            report->statusKind.store ((int32_t) status, std::memory_order_release);
            if (state.has_value())
                report->state.store ((int32_t) *state, std::memory_order_release);
        });
    }

    FFmpegLoader::Libraries& libraries;
    const std::string url;
    const DecoderStart start;
    const std::shared_ptr<DecoderSession> session;
    const std::shared_ptr<Report> report;
    int lastReadError = 0;
};

//==============================================================================
StreamDecoder::StreamDecoder() : StreamDecoder (FFmpegLoader::getDefaultLibraries()) {}

StreamDecoder::StreamDecoder (FFmpegLoader::Libraries& librariesToUse) : libraries (librariesToUse) {}

StreamDecoder::~StreamDecoder()
{
    stopDecoding();
}

void StreamDecoder::setAnalyzer (LoudnessAnalyzer* analyzerToFeed)
{
    analyzer = analyzerToFeed;
}

bool StreamDecoder::isFFmpegAvailable()
{
    return FFmpegLoader::isAvailable() || FFmpegLoader::tryLoad();
}

void StreamDecoder::openAsync (const std::string& url, DecoderStart start)
{
    stopDecoding();
    report->facts.beginRun();

    report->sampleRate.store (0, std::memory_order_release);
    report->numChannels.store (0, std::memory_order_release);
    report->state.store ((int32_t) DecoderState::Connecting, std::memory_order_release);
    report->statusCode.store (0, std::memory_order_relaxed);
    report->statusKind.store ((int32_t) Status::connecting, std::memory_order_release);

    auto session = std::make_shared<DecoderSession> (analyzer);
    auto job = std::make_shared<Job> (libraries, url, start, session, report);
    worker.start ("StreamDecoder", session, [job] { job->run(); });
}

void StreamDecoder::requestStop() noexcept
{
    worker.requestStop();
}

bool StreamDecoder::stopDecoding (int maxWaitMs)
{
    const bool ended = worker.stop (maxWaitMs);

    // The worker reports no more: a run it left in progress ends here.
    const auto kind = (Status) report->statusKind.load (std::memory_order_acquire);
    if (kind == Status::connecting || kind == Status::decoding || kind == Status::format)
        report->statusKind.store ((int32_t) Status::stopped, std::memory_order_release);

    report->running.store (false, std::memory_order_release);
    report->state.store ((int32_t) DecoderState::Stopped, std::memory_order_release);
    return ended;
}

juce::String StreamDecoder::getStatusText() const
{
    const auto kind = (Status) report->statusKind.load (std::memory_order_acquire);
    const auto code = juce::String (report->statusCode.load (std::memory_order_relaxed));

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
        case Status::startUnreachable:   return "Cannot resume where measurement stopped";
        case Status::format:
            return juce::String (getSampleRate()) + "Hz " + juce::String ((uint32_t) getNumChannels()) + "ch";
    }
    return {};
}
