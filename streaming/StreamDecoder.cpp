#include "StreamDecoder.h"

#include "FFmpegAudioInput.h"
#include "FFmpegLoader.h"
#include "SampleConversion.h"

#include "analysis/LoudnessAnalyzer.h"

#include <optional>

//==============================================================================
namespace
{
    enum class Status : int32_t
    {
        idle, connecting, decoding, stopped, streamEnded, readGaveUp, ffmpegNotFound, openFailed,
        noStreamInfo, noAudioStream, codecContextFailed, codecOpenFailed, packetFrameFailed, startUnreachable
    };

    // Status word: the kind in the high half, an FFmpeg error code in the low half.
    uint64_t statusWordOf (Status kind, int code = 0) noexcept
    {
        return ((uint64_t) kind << 32) | (uint32_t) code;
    }

    Status kindOf (uint64_t word) noexcept   { return (Status) (word >> 32); }
    int codeOf (uint64_t word) noexcept      { return (int) (int32_t) (uint32_t) word; }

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
        const bool remote = isNetworkUrl (url);

        FFmpegAudioInput::Options options;
        auto& d = options.dictionary;
        if (isHls)
        {
            d.emplace_back ("extension_picky", "0");
            d.emplace_back ("live_start_index", "-1");
        }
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

        if (isHls)
            options.inputFormat = "hls";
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
        session->ifGranted ([this] { report->state.store ((int32_t) DecoderState::Decoding, std::memory_order_release); });
        publish (Status::decoding);

        const auto ending = decode (input, feed);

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
            report->statusWord.store (statusWordOf (status, code), std::memory_order_release);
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

StreamDecoder::StreamDecoder (FFmpegLoader::Libraries& librariesToUse) : Decoder (librariesToUse, stopWaitMs) {}

StreamDecoder::~StreamDecoder() = default;

std::function<void()> StreamDecoder::makeRun (const std::string& url, DecoderStart start,
                                              std::shared_ptr<DecoderSession> session, std::shared_ptr<Report> runReport)
{
    auto job = std::make_shared<Job> (libraries, url, start, std::move (session), std::move (runReport));
    return [job] { job->run(); };
}

uint64_t StreamDecoder::getConnectingStatus() const noexcept
{
    return statusWordOf (Status::connecting);
}

uint64_t StreamDecoder::getStatusAfterStop (uint64_t word) const noexcept
{
    const auto kind = kindOf (word);
    return kind == Status::connecting || kind == Status::decoding ? statusWordOf (Status::stopped) : word;
}

juce::String StreamDecoder::describeStatus (uint64_t word) const
{
    const auto code = juce::String (codeOf (word));

    switch (kindOf (word))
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
    }
    return {};
}
