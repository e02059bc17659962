#include "DashStreamDecoder.h"

#include "FFmpegAudioInput.h"
#include "FFmpegLoader.h"
#include "LiveBacklog.h"
#include "OutsideText.h"
#include "SegmentBytes.h"
#include "SegmentDownloader.h"
#include "SegmentJob.h"
#include "SegmentQueue.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <functional>
#include <set>

namespace
{
    enum class Status : uint32_t
    {
        idle, connecting, decoding, stopped, ffmpegNotFound, noSegments,
        downloadFailed, emptyResponse, parseError, noAudio, staticSegment, liveSegment, segmentsFailing
    };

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
class DashStreamDecoder::Job final : private SegmentJob
{
public:
    Job (FFmpegLoader::Libraries& l, std::string urlToPlay, std::shared_ptr<DecoderSession> s,
         std::shared_ptr<Report> r, DecoderStart startAt = {})
        : SegmentJob (l, std::move (s), std::move (r)), url (std::move (urlToPlay)), start (startAt)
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
        demuxers = demuxersForMediaType (info.mimeType);
        scheduleBreaks (info.breakEvents);
        if (! info.isDynamic)
            session->ifGranted ([&] { report->facts.live.store (false, std::memory_order_relaxed); });

        initSegmentData.reset();
        if (info.initUrl.isNotEmpty() && ! downloadData (info.initUrl, initSegmentData))
            initSegmentData.reset();

        if (! session->isStopRequested())
        {
            if (info.isDynamic)
            {
                if (! runLive (std::move (info)))
                {
                    feed = nullptr;
                    return;
                }
            }
            else if (runStatic (info))
            {
                finishStatic (runFeed);
            }
        }

        feed = nullptr;
        finishStopped();
    }

    bool fetchAndParseMPD (const juce::String& mpdUrl, SegmentInfo& info)
    {
        juce::MemoryBlock body;
        if (! downloader.fetch (mpdUrl, manifestAcceptHeader, manifestTimeoutMs, maxManifestBytes, body))
        {
            // A download cut short by a stop is no failure of the manifest.
            if (! session->isStopRequested())
                setStatus (Status::downloadFailed);
            return false;
        }

        const auto text = OutsideText::fromBytes (body.getData(), body.getSize());
        body.reset();

        const auto failure = DashManifestParser::parse (text, mpdUrl, info, juce::Time::currentTimeMillis(),
                                                        [this] { return session->isStopRequested(); });
        if (failure != DashManifestParser::Failure::none)
        {
            setStatus (statusOf (failure));
            return false;
        }

        segmentByteLimit = segmentLimitFor (info);
        return true;
    }

    /** Hands the feed the breaks of a manifest it has not been given yet: a live manifest lists
        an event again at every refresh until it leaves the window. Decoding thread only. */
    void scheduleBreaks (const std::vector<SegmentInfo::BreakEvent>& events)
    {
        if (feed == nullptr)
            return;

        std::set<juce::String> listed;
        for (const auto& event : events)
        {
            auto key = event.id + "@" + juce::String (event.startSeconds, 6);
            if (! scheduledBreaks.contains (key))
            {
                feed->scheduleBreak (event.startSeconds, { BreakMark::Kind::start, event.durationSeconds });
                feed->scheduleBreak (event.startSeconds + event.durationSeconds, { BreakMark::Kind::end });
            }
            listed.insert (std::move (key));
        }
        scheduledBreaks = std::move (listed);
    }

private:
    bool downloadData (const juce::String& address, juce::MemoryBlock& out)
    {
        return downloader.fetch (address, {}, segmentTimeoutMs, segmentByteLimit, out) && out.getSize() > 0;
    }

    /** A media segment downloaded and checked; false when it failed. */
    bool fetchSegment (const juce::String& address, juce::MemoryBlock& out)
    {
        return downloadData (address, out) && looksLikeSegment (out, demuxers);
    }

    /** Segments without an initialization segment are whole files, each read on its own. */
    bool segmentsAreWholeFiles() const
    {
        const juce::String names (demuxers);
        return initSegmentData.isEmpty() && (names == "mov" || names == "matroska");
    }

    void finishStatic (AnalyzerFeed& runFeed)
    {
        runFeed.finish();

        // A run that stopped at a segment the server refused (an expired address, say) is a
        // failure for the source, not the end of the programme.
        const bool refused = downloader.getLastHttpStatus() >= 400;
        session->ifGranted ([&]
        {
            report->facts.httpError.store (refused, std::memory_order_relaxed);
            if (refused)
                report->facts.failed.store (true, std::memory_order_release);
            else
                report->facts.reachedEnd.store (true, std::memory_order_relaxed);
        });
    }

    /** Plays the list once, as one stream; it ends at the first segment that fails. */
    bool runStatic (const SegmentInfo& info)
    {
        const auto count = info.segmentUrls.size();
        size_t next = 0;
        bool failed = false;

        auto pull = [&] (juce::MemoryBlock& out, SegmentBytes::AtAudioStart&)
        {
            if (next >= count || failed || session->isStopRequested())
                return false;

            setStatus (Status::staticSegment, (uint32_t) next + 1, (uint32_t) count);
            failed = ! fetchSegment (info.segmentUrls[next], out);
            ++next;
            return ! failed;
        };

        if (! segmentsAreWholeFiles())
        {
            SegmentBytes chain (initSegmentData, pull);
            return playInput (chain, demuxers);
        }

        SegmentBytes::AtAudioStart none;
        for (juce::MemoryBlock file; pull (file, none); file = {})
        {
            const auto before = feed->getFramesDecoded();
            SegmentBytes whole (std::move (file));
            if (! playInput (whole, demuxers))
                return false;
            if (feed->getFramesDecoded() == before)
                break;   // a file without audio ends the programme like a missing one
        }
        return ! session->isStopRequested();
    }

    //==============================================================================
    /** What the decoding thread needs of a live segment fetched ahead, beside its bytes. */
    struct LiveSegment
    {
        std::shared_ptr<const juce::MemoryBlock> initialization;   // its input's (empty: none)
        std::shared_ptr<const std::vector<SegmentInfo::BreakEvent>> breaks;   // of a refresh, with its first segment
        bool startsInput = false;     // it does not follow on: a new demuxer and decoder read it
        bool gapBefore = false;       // audio is missing before it
        uint32_t position = 0, count = 0;   // in the list it was fetched from
    };

    using LiveQueue = SegmentQueue<LiveSegment>;
    enum class LiveEnd { stopped, segmentsFailing };

    /** Plays a live presentation as one stream across refreshes. A new input (demuxer and
        codec) starts only where the audio does not follow on: after a segment that failed, a
        refresh whose list no longer holds what was played (the window moved past it) or one
        that names another initialization segment. A thread of the run's own reads the
        manifest and fetches the segments ahead, so that the backlog waits compressed and no
        download holds up the decoding; this thread decodes them as the analyzer's ring drains.
        False when the presentation broke (its segments keep failing), with the run ended as a
        failure; true when it was stopped. */
    bool runLive (SegmentInfo info)
    {
        // The account of what is fetched ahead stands before the stream is said to be live, so
        // the clock never takes it for one whose backlog waits in the ring.
        LiveQueue queue (*session, report->facts);
        session->ifGranted ([&]
        {
            report->facts.noteFragment (info.segmentDuration);
            report->facts.live.store (true, std::memory_order_release);
        });

        const auto end = queue.fetchWhileDecoding ("DashFetch",
                                                   [&] { return fetchAhead (std::move (info), queue); },
                                                   [&] { playFetched (queue); });
        if (! end.has_value())
        {
            finishWithError();
            return false;
        }

        // A presentation whose segments all fail is a broken stream: the source reconnects.
        if (*end == LiveEnd::stopped || session->isStopRequested())
            return true;

        setStatus (Status::segmentsFailing);
        finishWithError();
        return false;
    }

    /** The decoding side of a live run: each input from the segment that starts it, on through
        those that follow on (a whole-file segment is an input of its own). */
    void playFetched (LiveQueue& queue)
    {
        const bool wholeFiles = segmentsAreWholeFiles();
        bool fedBefore = false;
        while (auto first = queue.take())
        {
            if (first->detail.gapBefore && fedBefore && ! wholeFiles)
                feed->markDiscontinuity();
            fedBefore = true;
            takeSegment (*first);

            bool goOn = true;
            if (wholeFiles)
            {
                SegmentBytes whole (std::move (first->bytes));
                goOn = playInput (whole, demuxers);
            }
            else
            {
                bool firstGiven = false;
                SegmentBytes chain (*first->detail.initialization, [&] (juce::MemoryBlock& out, SegmentBytes::AtAudioStart& task)
                {
                    if (! firstGiven)
                    {
                        firstGiven = true;
                        out.swapWith (first->bytes);
                        task = atLiveAudioStart (queue, first->seconds);
                        return true;
                    }
                    auto next = queue.take ([] (const LiveQueue::Entry& e) { return ! e.detail.startsInput; });
                    if (! next.has_value())
                        return false;
                    takeSegment (*next);
                    out.swapWith (next->bytes);
                    task = atLiveAudioStart (queue, next->seconds);
                    return true;
                });
                goOn = playInput (chain, demuxers);
            }

            queue.inputEnds (feed->getSampleRate());
            if (! goOn)
                return;
        }
    }

    /** What a segment taken from the queue brings beside its bytes: its position for the status,
        the breaks of the refresh it came with. */
    void takeSegment (const LiveQueue::Entry& entry)
    {
        setStatus (Status::liveSegment, entry.detail.position, entry.detail.count);
        if (entry.detail.breaks != nullptr)
            scheduleBreaks (*entry.detail.breaks);
    }

    /** A live segment's task for the start of its audio: the account of what is ahead. */
    SegmentBytes::AtAudioStart atLiveAudioStart (LiveQueue& queue, double seconds)
    {
        return [&queue, seconds, runFeed = feed] (double) { queue.segmentStarts (seconds, runFeed->getSampleRate()); };
    }

    /** The fetching side of a live run, on its own thread: reads the manifest again as it is
        due, fetches each new segment (once more after a pause when it fails) as the queue has
        room, and tells where an input must start. A segment that fails is given up for good:
        it counts as done, so no refresh fetches it again. */
    LiveEnd fetchAhead (SegmentInfo info, LiveQueue& queue)
    {
        // Segments fetched in this run that the current list still names: after a refresh,
        // fetching resumes after the last of them, so nothing measured is replayed and nothing
        // newer (nor a segment that was not yet available last time) is skipped.
        std::set<juce::String> fetched;
        size_t next = 0;
        bool gap = false, inputStarted = false;
        int failedInARow = 0;
        const bool wholeFiles = segmentsAreWholeFiles();
        auto initialization = std::make_shared<const juce::MemoryBlock> (initSegmentData);
        std::shared_ptr<const std::vector<SegmentInfo::BreakEvent>> breaks;   // of the last refresh, not yet handed on

        while (! session->isStopRequested())
        {
            if (next < info.segmentUrls.size())
            {
                if (! queue.waitForRoom (backlogSecondsFor (info)))
                    return LiveEnd::stopped;

                const auto index = next++;
                juce::MemoryBlock bytes;
                const bool got = fetchSegment (info.segmentUrls[index], bytes)
                              || (! session->isStopRequested() && session->pause (retryPauseMs (info))
                                  && fetchSegment (info.segmentUrls[index], bytes));
                fetched.insert (segmentKey (info, index));
                if (got)
                {
                    failedInARow = 0;
                    LiveSegment detail { initialization, std::move (breaks), ! inputStarted || gap || wholeFiles, gap,
                                         (uint32_t) index + 1, (uint32_t) info.segmentUrls.size() };
                    queue.push ({ std::move (bytes), info.segmentDuration, std::move (detail) });
                    breaks = nullptr;
                    gap = false;
                    inputStarted = true;
                    continue;
                }
                if (session->isStopRequested())
                    return LiveEnd::stopped;

                gap = true;
                if (++failedInARow >= maxFailedSegmentsInARow)
                    return LiveEnd::segmentsFailing;
                continue;
            }

            if (! waitForRefresh (info))
                return LiveEnd::stopped;

            SegmentInfo fresh;
            lastFetchMs = juce::Time::getMillisecondCounterHiRes();
            if (! fetchAndParseMPD (juce::String (url), fresh))
            {
                // The old list stays (it is used up, so the next cycle goes straight to the wait).
                if (! session->pause (refreshFailurePauseMs))
                    return LiveEnd::stopped;
                continue;
            }

            const bool playedAny = ! fetched.empty();
            next = resumeIndex (fresh, fetched);
            gap = gap || (playedAny && fetched.empty());
            if (fresh.initUrl != info.initUrl)
            {
                gap = true;
                juce::MemoryBlock data;
                if (fresh.initUrl.isNotEmpty() && ! downloadData (fresh.initUrl, data))
                    data.reset();
                initialization = std::make_shared<const juce::MemoryBlock> (std::move (data));
            }
            if (! fresh.breakEvents.empty())
                breaks = std::make_shared<const std::vector<SegmentInfo::BreakEvent>> (fresh.breakEvents);
            info = std::move (fresh);
            session->ifGranted ([&] { report->facts.noteFragment (info.segmentDuration); });
        }
        return LiveEnd::stopped;
    }

    /** What a live run holds fetched ahead at most: the backlog for its longest segment. */
    static double backlogSecondsFor (const SegmentInfo& info)
    {
        return liveBacklogSecondsFor (std::max (info.longestSegment, info.segmentDuration));
    }

    /** The pause before a failed live segment is tried again: half a segment, within bounds. */
    static int retryPauseMs (const SegmentInfo& info)
    {
        return (int) std::clamp (info.segmentDuration * 500.0, 250.0, 2000.0);
    }

    /** The most one segment may take: four times what the representation's bandwidth gives for
        its longest segment, never under a floor that any real audio segment stays within. */
    static int64_t segmentLimitFor (const SegmentInfo& info)
    {
        const double expected = (double) info.bandwidth / 8.0 * std::max (info.longestSegment, info.segmentDuration);
        return (int64_t) std::clamp (4.0 * expected, (double) minSegmentLimitBytes, (double) maxSegmentBytes);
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

    void setStatus (Status kind, uint32_t index = 0, uint32_t count = 0)
    {
        publishStatus (SegmentStatus::wordOf (kind, index, count));
    }

    void finishStopped()   { SegmentJob::finishStopped (SegmentStatus::wordOf (Status::stopped)); }

    const std::string url;
    const DecoderStart start;
    const char* demuxers = "";
    juce::MemoryBlock initSegmentData;
    double lastFetchMs = 0.0;
    std::set<juce::String> scheduledBreaks;   // the events of the last manifest, by id and time
    int64_t segmentByteLimit = minSegmentLimitBytes;

    friend class DashStreamDecoder;
    static juce::String textOf (uint64_t word);
};

//==============================================================================
DashStreamDecoder::DashStreamDecoder() : DashStreamDecoder (FFmpegLoader::getDefaultLibraries()) {}

DashStreamDecoder::DashStreamDecoder (FFmpegLoader::Libraries& librariesToUse) : Decoder (librariesToUse, stopWaitMs) {}

DashStreamDecoder::~DashStreamDecoder() = default;

std::function<void()> DashStreamDecoder::makeRun (const std::string& url, DecoderStart start,
                                                  std::shared_ptr<DecoderSession> session, std::shared_ptr<Report> runReport)
{
    auto job = std::make_shared<Job> (libraries, url, std::move (session), std::move (runReport), start);
    return [job] { job->run(); };
}

uint64_t DashStreamDecoder::getConnectingStatus() const noexcept
{
    return SegmentStatus::wordOf (Status::connecting);
}

uint64_t DashStreamDecoder::getStatusAfterStop (uint64_t word) const noexcept
{
    const auto kind = SegmentStatus::kindOf<Status> (word);
    const bool inProgress = kind == Status::connecting || kind == Status::decoding || kind == Status::staticSegment
                         || kind == Status::liveSegment;
    return inProgress ? SegmentStatus::wordOf (Status::stopped) : word;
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
    const auto kind = SegmentStatus::kindOf<Status> (word);
    const auto position = SegmentStatus::positionOf (word);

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
        case Status::segmentsFailing: return "DASH: segments keep failing";
    }
    return {};
}
