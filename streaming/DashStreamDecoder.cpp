#include "DashStreamDecoder.h"

#include "FFmpegAudioInput.h"
#include "FFmpegLoader.h"
#include "OutsideText.h"
#include "SampleConversion.h"

#include "analysis/LoudnessAnalyzer.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <set>
#include <stdlib.h>
#include <unistd.h>

namespace
{
    constexpr const char* segmentAnalyzeDuration = "2000000";   // microseconds
    constexpr const char* segmentProbeSize = "1000000";         // bytes

    enum class Status : uint32_t
    {
        idle, connecting, decoding, stopped, ffmpegNotFound, noSegments,
        downloadFailed, emptyResponse, parseError, noAudio, staticSegment, liveSegment
    };

    /** The demuxers a segment of this media type may be read with: never a playlist or
        any other format that opens further names. */
    const char* demuxersFor (const juce::String& mimeType)
    {
        const auto type = mimeType.toLowerCase();
        if (type.contains ("mp2t"))                              return "mpegts";
        if (type.contains ("mp4") || type.contains ("iso"))      return "mov";
        if (type.contains ("webm") || type.contains ("matroska")) return "matroska";
        if (type.contains ("aac"))                               return "aac";
        if (type.contains ("mpeg"))                              return "mp3";
        return "mov,matroska,aac,mp3,mpegts";
    }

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

    uint64_t statusWordOf (Status kind, uint32_t index = 0, uint32_t count = 0) noexcept
    {
        return ((uint64_t) kind << (2 * positionShift)) | (((uint64_t) index & fieldMask) << positionShift)
             | ((uint64_t) count & fieldMask);
    }

    Status statusOf (DashManifestParser::Failure failure) noexcept
    {
        using Failure = DashManifestParser::Failure;
        if (failure == Failure::emptyResponse)  return Status::emptyResponse;
        if (failure == Failure::parseError)     return Status::parseError;
        if (failure == Failure::noAudio)        return Status::noAudio;
        return Status::downloadFailed;
    }
}

//==============================================================================
/** One run of a decoder: what its worker owns, kept alive by the worker after a hand-off. */
class DashStreamDecoder::Job
{
public:
    Job (FFmpegLoader::Libraries& l, std::string urlToPlay, std::shared_ptr<DecoderSession> s,
         std::shared_ptr<Report> r, DecoderStart startAt = {})
        : libraries (l), url (std::move (urlToPlay)), session (std::move (s)), report (std::move (r)), start (startAt)
    {
    }

    void run()
    {
        if (! libraries.tryLoad())
        {
            setStatus (Status::ffmpegNotFound);
            setState (DecoderState::Error);
            return;
        }

        AnalyzerFeed runFeed (*libraries.getFunctions(), *libraries.getLayout(), *session);
        runFeed.continueInto (&report->facts.framesDelivered, start.keepMeasurement);
        feed = &runFeed;

        if (start.startSeconds > 0.0)
        {
            session->ifGranted ([this] { report->facts.startUnreachable.store (true, std::memory_order_relaxed); });
            finishWithError();
            return;
        }

        SegmentInfo info;
        lastFetchMs = juce::Time::getMillisecondCounterHiRes();
        if (! fetchAndParseMPD (juce::String (url), info))
        {
            // A download cut short by a stop request is no manifest failure.
            if (session->isStopRequested())
                finishStopped();
            else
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
        demuxers = demuxersFor (info.mimeType);
        session->ifGranted ([&] { report->facts.live.store (info.isDynamic, std::memory_order_relaxed); });

        initSegmentData.reset();
        if (info.initUrl.isNotEmpty() && ! downloadData (info.initUrl, initSegmentData))
            initSegmentData.reset();

        if (! session->isStopRequested())
        {
            if (info.isDynamic)
                runLive (std::move (info));
            else if (runStatic (info))
                finishStatic (runFeed);
        }

        feed = nullptr;
        finishStopped();
    }

    bool fetchAndParseMPD (const juce::String& mpdUrl, SegmentInfo& info)
    {
        juce::MemoryBlock body;
        if (! readStream (mpdUrl, manifestAcceptHeader, manifestTimeoutMs, maxManifestBytes, body))
        {
            setStatus (Status::downloadFailed);
            return false;
        }

        const auto text = OutsideText::fromBytes (body.getData(), body.getSize());
        body.reset();

        if (const auto failure = DashManifestParser::parse (text, mpdUrl, info, juce::Time::currentTimeMillis());
            failure != DashManifestParser::Failure::none)
        {
            setStatus (statusOf (failure));
            return false;
        }
        return true;
    }

private:
    bool readStream (const juce::String& address, const juce::String& extraHeaders, int timeoutMs, int64_t maxBytes,
                     juce::MemoryBlock& out)
    {
        // What URL::createInputStream does (a local file, or a web stream with the headers and
        // the connection time-out), with the web stream kept reachable so a stop can cancel it.
        const juce::URL target (address);
        std::unique_ptr<juce::InputStream> in;
        juce::WebInputStream* web = nullptr;

        if (target.isLocalFile())
        {
            in = target.getLocalFile().createInputStream();
        }
        else
        {
            auto stream = std::make_unique<juce::WebInputStream> (target, false);
            if (extraHeaders.isNotEmpty())
                stream->withExtraHeaders (extraHeaders);
            stream->withConnectionTimeout (timeoutMs);
            web = stream.get();
            in = std::move (stream);

            // Published before the stop flag is tested below: a stop either sees the stream and
            // cancels it, or its request is seen here.
            session->publishDownload (web);
        }

        const auto unpublish = [this, web]
        {
            if (web != nullptr)
                session->publishDownload (nullptr);
        };

        bool opened = in != nullptr && ! session->isStopRequested();
        lastHttpStatus = 0;
        if (opened && web != nullptr)
        {
            opened = web->connect (nullptr) && ! web->isError() && web->getStatusCode() < 400;
            lastHttpStatus = web->getStatusCode();
        }

        if (! opened)
        {
            unpublish();
            return false;
        }

        const bool ok = readBody (*in, maxBytes, out);
        unpublish();
        return ok && ! session->isStopRequested();
    }

    bool readBody (juce::InputStream& in, int64_t maxBytes, juce::MemoryBlock& out)
    {
        out.reset();
        juce::HeapBlock<char> chunk ((size_t) downloadChunkBytes);

        for (;;)
        {
            const int got = in.read (chunk.get(), downloadChunkBytes);
            if (got <= 0)
                return true;

            // A body without end (a live stream named as a segment, say) must not fill the memory.
            if ((int64_t) out.getSize() + got > maxBytes || session->isStopRequested())
                return false;

            out.append (chunk.get(), (size_t) got);
        }
    }

    bool downloadData (const juce::String& address, juce::MemoryBlock& out)
    {
        return readStream (address, {}, segmentTimeoutMs, maxSegmentBytes, out) && out.getSize() > 0;
    }

    bool decodeSegmentData (const juce::MemoryBlock& data)
    {
        TemporarySegmentFile file;
        if (data.isEmpty() || ! file.write (data))
            return false;

        // Only the file, read only as media of the manifest's type.
        FFmpegAudioInput::Options options;
        options.dictionary = { { "protocol_whitelist", "file" }, { "format_whitelist", demuxers },
                               { "analyzeduration", segmentAnalyzeDuration }, { "probesize", segmentProbeSize } };

        FFmpegAudioInput input (*libraries.getFunctions(), *libraries.getLayout(), *session, *feed);
        const bool opened = (bool) input.open ("file:" + file.getPath(), options);

        // The open input reads through its own descriptor: the name can go now, so no file is
        // left behind whatever happens next.
        file.remove();
        if (! opened)
            return false;

        publishFormat();
        const auto before = feed->getFramesDecoded();

        for (;;)
        {
            int error = 0;
            const auto step = input.step (error);
            if (step == FFmpegAudioInput::Step::stopped)
                return false;
            if (step != FFmpegAudioInput::Step::decoded)
                break;
        }

        // Each segment has its own codec: what it still holds is the segment's tail.
        input.drain();
        publishFormat();
        return feed->getFramesDecoded() > before;
    }

    bool playSegment (const juce::String& address)
    {
        juce::MemoryBlock media;
        if (! downloadData (address, media))
            return false;

        juce::MemoryBlock playable (initSegmentData);
        playable.append (media.getData(), media.getSize());
        media.reset();

        return decodeSegmentData (playable);
    }

    void finishStatic (AnalyzerFeed& runFeed)
    {
        runFeed.finish();

        // A run that stopped at a segment the server refused (an expired address, say) is a
        // failure for the source, not the end of the programme.
        const bool refused = lastHttpStatus >= 400;
        session->ifGranted ([&]
        {
            report->facts.httpError.store (refused, std::memory_order_relaxed);
            if (refused)
                report->facts.failed.store (true, std::memory_order_release);
            else
                report->facts.reachedEnd.store (true, std::memory_order_relaxed);
        });
    }

    bool runStatic (const SegmentInfo& info)
    {
        const auto count = (uint32_t) info.segmentUrls.size();

        for (uint32_t i = 0; i < count; ++i)
        {
            if (session->isStopRequested())
                return false;

            setStatus (Status::staticSegment, i + 1, count);
            if (! playSegment (info.segmentUrls[i]))
                return ! session->isStopRequested();
        }
        return true;
    }

    void runLive (SegmentInfo info)
    {
        // Segments decoded in this run that the current list still names: after a refresh,
        // decoding resumes after the last of them, so nothing measured is replayed and nothing
        // newer (nor a segment that was not yet available last time) is skipped.
        std::set<juce::String> decoded;
        size_t next = 0;

        for (;;)
        {
            const auto count = (uint32_t) info.segmentUrls.size();
            for (size_t i = next; i < count; ++i)
            {
                if (session->isStopRequested())
                    return;

                setStatus (Status::liveSegment, (uint32_t) i + 1, count);
                if (playSegment (info.segmentUrls[i]))
                    decoded.insert (segmentKey (info, i));
            }

            if (! waitForRefresh (info))
                return;

            SegmentInfo fresh;
            lastFetchMs = juce::Time::getMillisecondCounterHiRes();
            if (! fetchAndParseMPD (juce::String (url), fresh))
            {
                // The old list stays (it is used up, so the next cycle goes straight to the wait).
                if (! session->pause (refreshFailurePauseMs))
                    return;
                next = count;
                continue;
            }

            next = resumeIndex (fresh, decoded);
            info = std::move (fresh);
        }
    }

    /** Waits until the next refresh is due; false when a stop came first. Decoding takes real
        time now, so the wait counts from the previous fetch, not from the end of decoding. */
    bool waitForRefresh (const SegmentInfo& info)
    {
        const double remainingMs = refreshDueMs (info, lastFetchMs) - juce::Time::getMillisecondCounterHiRes();

        if (session->isStopRequested())
            return false;
        return remainingMs <= 0.0 || session->pause ((int) std::ceil (remainingMs));
    }

    void publishFormat()
    {
        if (feed == nullptr || ! feed->hasFormat())
            return;
        session->ifGranted ([this]
        {
            report->sampleRate.store (feed->getSampleRate(), std::memory_order_release);
            report->numChannels.store (feed->getNumChannels(), std::memory_order_release);
        });
    }

    void setStatus (Status kind, uint32_t index = 0, uint32_t count = 0)
    {
        session->ifGranted ([&] { report->statusWord.store (statusWordOf (kind, index, count), std::memory_order_release); });
    }

    void setState (DecoderState state)
    {
        session->ifGranted ([&] { report->state.store ((int32_t) state, std::memory_order_release); });
    }

    void finishStopped()
    {
        setStatus (Status::stopped);
        setState (DecoderState::Stopped);
    }

    void finishWithError()
    {
        session->ifGranted ([this]
        {
            report->facts.httpError.store (lastHttpStatus >= 400, std::memory_order_relaxed);
            report->facts.failed.store (true, std::memory_order_release);
            report->state.store ((int32_t) DecoderState::Error, std::memory_order_release);
        });
    }

    FFmpegLoader::Libraries& libraries;
    const std::string url;
    const std::shared_ptr<DecoderSession> session;
    const std::shared_ptr<Report> report;

    const DecoderStart start;
    AnalyzerFeed* feed = nullptr;
    int lastHttpStatus = 0;       // of the last download; 0 when none was answered
    const char* demuxers = "";
    juce::MemoryBlock initSegmentData;
    double lastFetchMs = 0.0;

    friend class DashStreamDecoder;
    static juce::String textOf (uint64_t word);
};

//==============================================================================
DashStreamDecoder::DashStreamDecoder() : DashStreamDecoder (FFmpegLoader::getDefaultLibraries()) {}

DashStreamDecoder::DashStreamDecoder (FFmpegLoader::Libraries& librariesToUse) : Decoder (librariesToUse, stopWaitMs) {}

DashStreamDecoder::~DashStreamDecoder() = default;

juce::File DashStreamDecoder::getTemporaryDirectory()
{
    return juce::File::getSpecialLocation (juce::File::tempDirectory);
}

std::function<void()> DashStreamDecoder::makeRun (const std::string& url, DecoderStart start,
                                                  std::shared_ptr<DecoderSession> session, std::shared_ptr<Report> runReport)
{
    auto job = std::make_shared<Job> (libraries, url, std::move (session), std::move (runReport), start);
    return [job] { job->run(); };
}

uint64_t DashStreamDecoder::getConnectingStatus() const noexcept
{
    return statusWordOf (Status::connecting);
}

uint64_t DashStreamDecoder::getStatusAfterStop (uint64_t word) const noexcept
{
    const auto kind = (Status) (word >> (2 * positionShift));
    const bool inProgress = kind == Status::connecting || kind == Status::decoding || kind == Status::staticSegment
                         || kind == Status::liveSegment;
    return inProgress ? statusWordOf (Status::stopped) : word;
}

bool DashStreamDecoder::fetchAndParseMPD (const juce::String& mpdUrl, SegmentInfo& info)
{
    // A report of its own would hide the failure text from getStatusText: share the decoder's.
    Job job (libraries, mpdUrl.toStdString(), std::make_shared<DecoderSession> (nullptr), getReport());
    return job.fetchAndParseMPD (mpdUrl, info);
}

double DashStreamDecoder::refreshDueMs (const SegmentInfo& info, double previousFetchMs)
{
    const double nominalMs = info.segmentDuration > 0.0 ? info.segmentDuration * 1000.0 : (double) defaultLiveWaitMs;
    const double periodMs = std::max ({ nominalMs, info.minimumUpdatePeriod * 1000.0, (double) minimumRefreshMs });
    return previousFetchMs + std::min (periodMs, 3600000.0);
}

juce::String DashStreamDecoder::segmentKey (const SegmentInfo& info, size_t index)
{
    if (! info.segmentIds.empty() && info.segmentIds.size() == info.segmentUrls.size())
        return "#" + juce::String (info.segmentIds[index]);
    return info.segmentUrls[index];
}

size_t DashStreamDecoder::resumeIndex (const SegmentInfo& fresh, std::set<juce::String>& decoded)
{
    size_t resume = 0;
    std::set<juce::String> stillListed;
    for (size_t i = 0; i < fresh.segmentUrls.size(); ++i)
    {
        if (auto key = segmentKey (fresh, i); decoded.count (key) != 0)
        {
            resume = i + 1;
            stillListed.insert (std::move (key));
        }
    }
    decoded = std::move (stillListed);
    return resume;
}

juce::String DashStreamDecoder::describeStatus (uint64_t word) const
{
    return Job::textOf (word);
}

juce::String DashStreamDecoder::Job::textOf (uint64_t word)
{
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
