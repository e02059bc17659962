#include "HlsStreamDecoder.h"

#include "AnalyzerFeed.h"
#include "FFmpegLoader.h"
#include "LiveBacklog.h"
#include "OutsideText.h"
#include "SegmentBytes.h"
#include "SegmentDownloader.h"
#include "SegmentJob.h"
#include "SegmentQueue.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <deque>
#include <optional>
#include <set>

namespace
{
    using Parser = HlsPlaylistParser::Failure;
    using MediaPlaylist = HlsPlaylistParser::MediaPlaylist;
    using Segment = HlsPlaylistParser::Segment;
    using Marker = HlsPlaylistParser::Marker;

    enum class Status : uint32_t
    {
        idle, connecting, decoding, stopped, ffmpegNotFound, noSegments, downloadFailed, emptyResponse,
        notAPlaylist, parseError, noAudio, tooLarge, staticSegment, liveSegment, segmentsFailing, encryptionUnsupported
    };

    Status statusOf (Parser failure) noexcept
    {
        switch (failure)
        {
            case Parser::emptyResponse: return Status::emptyResponse;
            case Parser::notAPlaylist:  return Status::notAPlaylist;
            case Parser::parseError:    return Status::parseError;
            case Parser::noAudio:       return Status::noAudio;
            case Parser::tooLarge:      return Status::tooLarge;
            case Parser::none:          break;
        }
        return Status::downloadFailed;
    }

    /** The demuxers the first segment's bytes may be read with: fragmented MP4 after an
        initialization section, MPEG-TS by its sync byte, else packed audio (AAC, MP3, with
        or without an ID3 tag). Never a playlist. */
    const char* demuxersFor (const juce::MemoryBlock& firstSegment, bool hasMap)
    {
        const auto* data = static_cast<const uint8_t*> (firstSegment.getData());
        if (hasMap)
            return "mov";
        if (firstSegment.getSize() >= 1 && data[0] == 0x47)
            return "mpegts";
        return "aac,mp3";
    }

    /** AES-128 in CBC with PKCS#7 padding, in place; false when the bytes do not decrypt. */
    bool decryptAes128 (juce::MemoryBlock& bytes, const std::array<uint8_t, 16>& key, const std::array<uint8_t, 16>& iv)
    {
        const std::unique_ptr<EVP_CIPHER_CTX, decltype (&EVP_CIPHER_CTX_free)> context (EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
        if (context == nullptr || bytes.getSize() % 16 != 0 || bytes.getSize() > (size_t) std::numeric_limits<int>::max())
            return false;

        auto* data = static_cast<unsigned char*> (bytes.getData());
        int written = 0, last = 0;
        if (EVP_DecryptInit_ex (context.get(), EVP_aes_128_cbc(), nullptr, key.data(), iv.data()) != 1
            || EVP_DecryptUpdate (context.get(), data, &written, data, (int) bytes.getSize()) != 1
            || EVP_DecryptFinal_ex (context.get(), data + written, &last) != 1)
            return false;

        bytes.setSize ((size_t) (written + last));
        return true;
    }

    juce::String rangeHeader (const std::optional<int64_t>& offset, const std::optional<int64_t>& length)
    {
        if (! length.has_value())
            return {};
        const auto first = offset.value_or (0);
        return "Range: bytes=" + juce::String (first) + "-" + juce::String (first + std::max<int64_t> (*length, 1) - 1);
    }

    BreakMark markOf (const Marker& marker)
    {
        BreakMark mark;
        mark.kind = marker.type == Marker::Type::breakStart ? BreakMark::Kind::start : BreakMark::Kind::end;
        mark.plannedSeconds = marker.plannedDuration.value_or (0.0);
        if (marker.startDateMs.has_value() && marker.type == Marker::Type::breakStart)
            mark.startDateMs = *marker.startDateMs;
        return mark;
    }
}

//==============================================================================
/** One run of a decoder: what its worker owns, kept alive by the worker after a hand-off. */
class HlsStreamDecoder::Job final : private SegmentJob
{
public:
    Job (FFmpegLoader::Libraries& l, std::string urlToPlay, std::shared_ptr<DecoderSession> s, std::shared_ptr<Report> r,
         DecoderStart startAt, std::shared_ptr<std::atomic<double>> timelineStart)
        : SegmentJob (l, std::move (s), std::move (r)), url (std::move (urlToPlay)), start (startAt),
          programmeStart (std::move (timelineStart))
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

        MediaPlaylist playlist;
        if (! fetchMediaPlaylist (playlist))
        {
            feed = nullptr;
            if (session->isStopRequested())
                finishStopped();
            else
                finishWithError();
            return;
        }

        if (playlist.segments.empty() && playlist.endList)
        {
            feed = nullptr;
            setStatus (Status::noSegments);
            finishWithError();
            return;
        }

        // Decoding from the first input that opens: a stream whose segments never come stays
        // connecting, as one whose address never answers does.
        setStatus (Status::decoding);
        bool ended = true;
        if (! playlist.endList)
        {
            ended = runLive (std::move (playlist));
        }
        else
        {
            session->ifGranted ([&] { report->facts.live.store (false, std::memory_order_relaxed); });
            resumeAt (playlist);
            if (runStatic (playlist))
                finishStatic();
        }

        feed = nullptr;
        if (ended)
            finishStopped();
    }

private:
    //==============================================================================
    bool fetchPlaylistText (const juce::String& address, juce::String& text)
    {
        juce::MemoryBlock body;
        if (! downloader.fetch (address, playlistAcceptHeader, playlistTimeoutMs, HlsPlaylistParser::maxPlaylistBytes, body))
        {
            // A download cut short by a stop is no playlist failure.
            if (! session->isStopRequested())
                setStatus (Status::downloadFailed);
            return false;
        }
        text = OutsideText::fromBytes (body.getData(), body.getSize());
        return true;
    }

    /** The media playlist of the stream, through its master playlist when it has one. */
    bool fetchMediaPlaylist (MediaPlaylist& playlist)
    {
        juce::String text;
        if (mediaUrl.isEmpty())
        {
            if (! fetchPlaylistText (juce::String (url), text))
                return false;

            if (HlsPlaylistParser::kindOf (text) == HlsPlaylistParser::Kind::master)
            {
                HlsPlaylistParser::MasterPlaylist master;
                if (const auto failure = HlsPlaylistParser::parseMaster (text, juce::String (url), master); failure != Parser::none)
                {
                    setStatus (statusOf (failure));
                    return false;
                }
                mediaUrl = HlsPlaylistParser::chooseAudioUrl (master);
                text.clear();
            }
            else
            {
                mediaUrl = juce::String (url);
            }
        }

        if (text.isEmpty() && ! fetchPlaylistText (mediaUrl, text))
            return false;

        if (const auto failure = HlsPlaylistParser::parseMedia (text, mediaUrl, playlist); failure != Parser::none)
        {
            setStatus (statusOf (failure));
            return false;
        }
        return true;
    }

    //==============================================================================
    /** A segment's bytes, its range fetched and decrypted; false when it failed. */
    bool fetchSegment (const Segment& segment, juce::MemoryBlock& out)
    {
        const auto limit = segmentLimit (segment);
        if (! downloader.fetch (segment.url, rangeHeader (segment.byteRangeOffset, segment.byteRangeLength), segmentTimeoutMs,
                                limit, out)
            || out.isEmpty())
            return false;

        // A server that ignores the range sends the whole file: the range is cut from it.
        if (segment.byteRangeLength.has_value() && downloader.getLastHttpStatus() == 200
            && (int64_t) out.getSize() > *segment.byteRangeLength)
        {
            const auto offset = (size_t) std::min<int64_t> (segment.byteRangeOffset.value_or (0), (int64_t) out.getSize());
            const auto length = std::min ((size_t) *segment.byteRangeLength, out.getSize() - offset);
            juce::MemoryBlock cut (static_cast<const char*> (out.getData()) + offset, length);
            out.swapWith (cut);
        }

        using Method = HlsPlaylistParser::Key::Method;
        switch (segment.key.method)
        {
            case Method::none:
                return true;
            case Method::aes128:
            {
                const auto* key = keyFor (segment.key.url);
                return key != nullptr && segment.key.iv.has_value() && decryptAes128 (out, *key, *segment.key.iv);
            }
            case Method::sampleAes:
            case Method::other:
                break;
        }
        encryptionUnsupported = true;
        return false;
    }

    /** The key at a URL, fetched once; null when it cannot be had. */
    const std::array<uint8_t, 16>* keyFor (const juce::String& keyUrl)
    {
        for (const auto& [address, key] : keys)
            if (address == keyUrl)
                return &key;

        juce::MemoryBlock bytes;
        if (keyUrl.isEmpty() || ! downloader.fetch (keyUrl, {}, segmentTimeoutMs, maxKeyBytes, bytes) || bytes.getSize() != 16)
            return nullptr;

        std::array<uint8_t, 16> key {};
        std::memcpy (key.data(), bytes.getData(), key.size());
        keys.emplace_back (keyUrl, key);
        if (keys.size() > maxKeysKept)
            keys.pop_front();
        return &keys.back().second;
    }

    /** The initialization section a segment names, fetched when it changed; false on failure. */
    bool fetchMap (const Segment& segment)
    {
        const auto identity = segment.mapUrl + "@" + juce::String (segment.mapOffset.value_or (0)) + "+"
                            + juce::String (segment.mapLength.value_or (-1));
        if (identity == mapIdentity)
            return true;

        mapData.reset();
        mapIdentity.clear();
        if (segment.mapUrl.isEmpty())
            return true;
        if (! downloader.fetch (segment.mapUrl, rangeHeader (segment.mapOffset, segment.mapLength), segmentTimeoutMs,
                                minSegmentLimitBytes, mapData)
            || mapData.isEmpty())
            return false;
        mapIdentity = identity;
        return true;
    }

    /** The most one segment may take: four times what 1 Mb/s of audio gives for its length,
        never under a floor that any real audio segment (even with video) stays within. */
    static int64_t segmentLimit (const Segment& segment)
    {
        return (int64_t) std::clamp (4.0 * 125000.0 * segment.duration, (double) minSegmentLimitBytes, (double) maxSegmentBytes);
    }

    /** The task for the start of a segment's audio: its markers, placed from that timestamp;
        for the first segment of a recorded programme, the timeline's start too. */
    SegmentBytes::AtAudioStart atAudioStartOf (const Segment& segment, bool programmeStartsHere)
    {
        std::vector<Marker> markers;
        for (const auto& marker : segment.markers)
        {
            // A date-range is listed at every refresh while it lasts: its edge is placed once.
            if (marker.id.isNotEmpty() && ! placedDateRanges.insert (marker.id + (marker.type == Marker::Type::breakStart ? ">" : "<")).second)
                continue;
            markers.push_back (marker);
        }

        // The first segment of a resumed run: where on its timeline the measurement goes on.
        std::optional<double> resumeAfterListed;
        if (start.startSeconds > 0.0 && ! resumeScheduled)
        {
            resumeScheduled = true;
            resumeAfterListed = start.startSeconds - listedBeforeFirst;
        }

        if (markers.empty() && ! programmeStartsHere && ! resumeAfterListed)
            return {};

        auto* runFeed = feed;
        auto timeline = programmeStart;
        const auto listedBefore = listedBeforeFirst;
        return [runFeed, timeline, markers = std::move (markers), programmeStartsHere, resumeAfterListed, listedBefore] (double seconds)
        {
            if (programmeStartsHere && std::isnan (timeline->load (std::memory_order_relaxed)))
                timeline->store (seconds, std::memory_order_relaxed);
            if (resumeAfterListed.has_value())
            {
                const auto known = timeline->load (std::memory_order_relaxed);
                runFeed->skipUntil (std::isnan (known) ? seconds + *resumeAfterListed : known + listedBefore + *resumeAfterListed);
            }
            for (const auto& marker : markers)
                runFeed->scheduleBreak (seconds + marker.offsetSeconds, markOf (marker));
        };
    }

    //==============================================================================
    /** Plays segments as one input: the first one's bytes (already fetched, as they tell the
        format), then whatever the pull gives until it says the input ends (a discontinuity, a
        failure). False when a stop came. */
    template <typename PullNext>
    bool playChain (const juce::MemoryBlock& initialization, juce::MemoryBlock firstBytes, SegmentBytes::AtAudioStart firstTask,
                    const char* demuxers, PullNext&& pullNext)
    {
        bool firstGiven = false;
        SegmentBytes chain (initialization, [&] (juce::MemoryBlock& out, SegmentBytes::AtAudioStart& task)
        {
            if (! firstGiven)
            {
                firstGiven = true;
                out.swapWith (firstBytes);
                task = std::move (firstTask);
                return true;
            }
            return pullNext (out, task);
        });
        return playInput (chain, demuxers);
    }

    //==============================================================================
    /** Where a recorded programme resumes: the run starts a little before the point, at a
        segment start, and skips to it by the audio's timestamps: on the timeline the first run
        found, or else on the one the segments listed before give (their durations, rounded as
        the playlist writes them). */
    void resumeAt (const MediaPlaylist& playlist)
    {
        firstIndex = 0;
        if (start.startSeconds <= 0.0 || playlist.segments.empty())
            return;

        double listed = 0.0;
        for (size_t i = 0; i + 1 < playlist.segments.size(); ++i)
        {
            if (listed + playlist.segments[i].duration > start.startSeconds - 1.0)
                break;
            listed += playlist.segments[i].duration;
            firstIndex = i + 1;
        }
        listedBeforeFirst = listed;
    }

    /** Plays the list once, as one stream (a new input at each discontinuity); it ends at the
        first segment that fails. */
    bool runStatic (const MediaPlaylist& playlist)
    {
        const auto& segments = playlist.segments;
        const auto count = (uint32_t) segments.size();
        size_t next = firstIndex;
        bool failed = false;

        while (next < segments.size() && ! failed && ! session->isStopRequested())
        {
            const auto& first = segments[next];
            setStatus (Status::staticSegment, (uint32_t) next + 1, count);
            const bool startsProgramme = next == 0;
            ++next;

            auto pull = [&] (juce::MemoryBlock& out, SegmentBytes::AtAudioStart& task)
            {
                if (next >= segments.size() || failed || session->isStopRequested() || segments[next].discontinuity
                    || segments[next].mapUrl != first.mapUrl)
                    return false;
                setStatus (Status::staticSegment, (uint32_t) next + 1, count);
                const auto& segment = segments[next++];
                failed = ! fetchSegment (segment, out);
                if (! failed)
                    task = atAudioStartOf (segment, false);
                return ! failed;
            };

            juce::MemoryBlock firstBytes;
            if (! fetchMap (first) || ! fetchSegment (first, firstBytes))
                break;
            const auto* demuxers = demuxersFor (firstBytes, first.mapUrl.isNotEmpty());
            if (! playChain (mapData, std::move (firstBytes), atAudioStartOf (first, startsProgramme), demuxers, pull))
                return false;
        }
        return ! session->isStopRequested();
    }

    void finishStatic()
    {
        feed->finish();

        // A run that stopped at a segment the server refused (an expired address, say) is a
        // failure for the source, not the end of the programme.
        const bool refused = downloader.getLastHttpStatus() >= 400 || encryptionUnsupported;
        if (encryptionUnsupported)
            setStatus (Status::encryptionUnsupported);
        session->ifGranted ([&]
        {
            report->facts.httpError.store (downloader.getLastHttpStatus() >= 400, std::memory_order_relaxed);
            if (refused)
                report->facts.failed.store (true, std::memory_order_release);
            else
                report->facts.reachedEnd.store (true, std::memory_order_relaxed);
        });
    }

    //==============================================================================
    /** What the decoding thread needs of a live segment fetched ahead, beside its bytes. */
    struct LiveSegment
    {
        Segment segment;
        std::shared_ptr<const juce::MemoryBlock> initialization;   // its input's (empty: none)
        const char* demuxers = nullptr;                            // its input's
        bool startsInput = false;     // it does not follow on: a new demuxer and decoder read it
        bool gapBefore = false;       // audio is missing before it
        uint32_t position = 0, count = 0;   // in the list it was fetched from
    };

    using LiveQueue = SegmentQueue<LiveSegment>;
    enum class LiveEnd { stopped, segmentsFailing, playlistGone };

    /** Plays a live playlist as one stream across refreshes; a new input starts only where the
        audio does not follow on. A thread of the run's own reads the playlist and fetches the
        segments ahead, so that the backlog waits compressed and no download holds up the
        decoding; this thread decodes them as the analyzer's ring drains. False when the stream
        broke (its segments keep failing, its playlist is gone), with the run ended as a
        failure; true when it was stopped. */
    bool runLive (MediaPlaylist playlist)
    {
        // The account of what is fetched ahead stands before the stream is said to be live, so
        // the clock never takes it for one whose backlog waits in the ring.
        LiveQueue queue (*session, report->facts);
        session->ifGranted ([&]
        {
            noteFragments (playlist);
            report->facts.live.store (true, std::memory_order_release);
        });
        const auto end = queue.fetchWhileDecoding ("HlsFetch",
                                                   [&] { return fetchAhead (std::move (playlist), queue); },
                                                   [&] { playFetched (queue); });
        if (! end.has_value())
        {
            finishWithError();
            return false;
        }

        // A stream whose segments all fail, or whose playlist is gone, is a broken stream: the
        // source reconnects.
        if (*end == LiveEnd::stopped || session->isStopRequested())
            return true;

        if (*end == LiveEnd::segmentsFailing)
            setStatus (encryptionUnsupported ? Status::encryptionUnsupported : Status::segmentsFailing);
        finishWithError();
        return false;
    }

    /** The decoding side of a live run: each input from the segment that starts it, on through
        those that follow on, until the fetching ends or a stop. */
    void playFetched (LiveQueue& queue)
    {
        bool fedBefore = false;
        while (auto first = queue.take())
        {
            if (first->detail.gapBefore && fedBefore)
                feed->markDiscontinuity();
            fedBefore = true;

            const auto initialization = first->detail.initialization;
            const auto* demuxers = first->detail.demuxers;
            setStatus (Status::liveSegment, first->detail.position, first->detail.count);
            auto firstTask = atLiveAudioStart (queue, *first);

            const bool goOn = playChain (*initialization, std::move (first->bytes), std::move (firstTask), demuxers,
                                         [&] (juce::MemoryBlock& out, SegmentBytes::AtAudioStart& task)
            {
                auto next = queue.take ([] (const LiveQueue::Entry& e) { return ! e.detail.startsInput; });
                if (! next.has_value())
                    return false;
                setStatus (Status::liveSegment, next->detail.position, next->detail.count);
                out.swapWith (next->bytes);
                task = atLiveAudioStart (queue, *next);
                return true;
            });

            queue.inputEnds (feed->getSampleRate());
            if (! goOn)
                return;
        }
    }

    /** A live segment's task for the start of its audio: the account of what is ahead, then its markers. */
    SegmentBytes::AtAudioStart atLiveAudioStart (LiveQueue& queue, const LiveQueue::Entry& entry)
    {
        auto markers = atAudioStartOf (entry.detail.segment, false);
        return [&queue, runFeed = feed, seconds = entry.seconds, markers = std::move (markers)] (double at)
        {
            queue.segmentStarts (seconds, runFeed->getSampleRate());
            if (markers != nullptr)
                markers (at);
        };
    }

    /** The fetching side of a live run, on its own thread: reads the playlist again as it is due,
        fetches each new segment (once more after a pause when it fails) as the queue has room,
        and tells where an input must start. Decoding resumes after the last sequence number
        fetched: nothing measured is replayed, nothing newer skipped. */
    LiveEnd fetchAhead (MediaPlaylist playlist, LiveQueue& queue)
    {
        // A live window starts a few segments behind its newest one.
        size_t next = playlist.segments.size() > 3 ? playlist.segments.size() - 3 : 0;
        int64_t lastFetched = -1;
        bool gap = false, inputStarted = false, broughtNothing = false;
        int failedInARow = 0, refreshesFailedInARow = 0;
        const char* inputDemuxers = nullptr;
        juce::String inputMapUrl;
        // Shared by the segments of an input: any of them can start one again (after a read error).
        auto initialization = std::make_shared<const juce::MemoryBlock>();

        while (! session->isStopRequested())
        {
            if (next < playlist.segments.size())
            {
                const auto& segment = playlist.segments[next];
                if (! queue.waitForRoom (backlogSecondsFor (playlist)))
                    return LiveEnd::stopped;

                ++next;
                lastFetched = segment.sequence;
                const bool startsInput = ! inputStarted || gap || segment.discontinuity || segment.mapUrl != inputMapUrl;

                juce::MemoryBlock bytes;
                const auto fetch = [&] { return fetchMap (segment) && fetchSegment (segment, bytes); };
                const bool fetched = fetch() || (! session->isStopRequested() && session->pause (retryPauseMs (playlist)) && fetch());
                const auto* demuxers = startsInput && fetched ? demuxersFor (bytes, segment.mapUrl.isNotEmpty()) : inputDemuxers;
                if (fetched && (startsInput || looksLikeSegment (bytes, demuxers)))
                {
                    failedInARow = 0;
                    if (startsInput)
                        initialization = std::make_shared<const juce::MemoryBlock> (mapData);
                    LiveSegment detail { segment, initialization, demuxers, startsInput, gap, (uint32_t) next,
                                         (uint32_t) playlist.segments.size() };
                    queue.push ({ std::move (bytes), segment.duration, std::move (detail) });
                    gap = false;
                    inputStarted = true;
                    inputDemuxers = demuxers;
                    inputMapUrl = segment.mapUrl;
                    continue;
                }
                if (session->isStopRequested())
                    return LiveEnd::stopped;

                gap = true;
                if (++failedInARow >= maxFailedSegmentsInARow)
                    return LiveEnd::segmentsFailing;
                continue;
            }

            if (! waitForRefresh (playlist.targetDuration, broughtNothing))
                return LiveEnd::stopped;

            MediaPlaylist fresh;
            lastFetchMs = juce::Time::getMillisecondCounterHiRes();
            if (! fetchMediaPlaylist (fresh))
            {
                // An origin gone for a few refreshes is a broken stream: the source reconnects.
                if (++refreshesFailedInARow >= maxFailedRefreshesInARow)
                    return LiveEnd::playlistGone;
                if (! session->pause (refreshFailurePauseMs))
                    return LiveEnd::stopped;
                continue;
            }
            refreshesFailedInARow = 0;

            next = 0;
            while (next < fresh.segments.size() && fresh.segments[next].sequence <= lastFetched)
                ++next;
            broughtNothing = next >= fresh.segments.size();
            // The window moved past what was fetched: the audio does not follow on.
            if (lastFetched >= 0 && ! fresh.segments.empty() && fresh.segments.front().sequence > lastFetched + 1)
                gap = true;
            playlist = std::move (fresh);
            session->ifGranted ([&] { noteFragments (playlist); });
        }
        return LiveEnd::stopped;
    }

    /** What a live run holds fetched ahead at most: the backlog for its longest segment. */
    static double backlogSecondsFor (const MediaPlaylist& playlist)
    {
        double longest = 0.0;
        for (const auto& segment : playlist.segments)
            longest = std::max (longest, segment.duration);
        return liveBacklogSecondsFor (longest);
    }

    /** The longest segment listed: the target duration is only its bound, rounded up to whole seconds. */
    void noteFragments (const MediaPlaylist& playlist)
    {
        for (const auto& segment : playlist.segments)
            report->facts.noteFragment (segment.duration);
    }

    /** The pause before a failed live segment is tried again: half a target duration, within bounds. */
    static int retryPauseMs (const MediaPlaylist& playlist)
    {
        return (int) std::clamp (playlist.targetDuration * 500.0, 250.0, 2000.0);
    }

    bool waitForRefresh (double targetDuration, bool broughtNothingNew)
    {
        const double remainingMs = refreshDueMs (targetDuration, broughtNothingNew, lastFetchMs) - juce::Time::getMillisecondCounterHiRes();
        if (session->isStopRequested())
            return false;
        return remainingMs <= 0.0 || session->pause ((int) std::ceil (remainingMs));
    }

    //==============================================================================
    void setStatus (Status kind, uint32_t index = 0, uint32_t count = 0)
    {
        publishStatus (SegmentStatus::wordOf (kind, index, count));
    }

    void finishStopped()
    {
        // A run that ended on its own keeps the text of how it ended.
        const auto now = report->statusWord.load (std::memory_order_relaxed);
        SegmentJob::finishStopped (SegmentStatus::kindOf<Status> (now) == Status::encryptionUnsupported
                                       ? now : SegmentStatus::wordOf (Status::stopped));
    }

    const std::string url;
    const DecoderStart start;
    const std::shared_ptr<std::atomic<double>> programmeStart;

    // In a live run the fetching thread alone uses what the downloads need (the downloader,
    // mediaUrl, the map, the keys, lastFetchMs, and encryptionUnsupported until it has ended).
    juce::String mediaUrl;                  // the media playlist, once known
    juce::MemoryBlock mapData;              // the current initialization section
    juce::String mapIdentity;               // its URL and range; empty when none
    std::deque<std::pair<juce::String, std::array<uint8_t, 16>>> keys;
    std::set<juce::String> placedDateRanges;   // date-range edges already handed on, by ID
    size_t firstIndex = 0;            // where a recorded run starts
    double listedBeforeFirst = 0.0;   // the durations listed before it
    bool resumeScheduled = false;
    double lastFetchMs = 0.0;
    bool encryptionUnsupported = false;

    friend class HlsStreamDecoder;
    static juce::String textOf (uint64_t word);
};

//==============================================================================
HlsStreamDecoder::HlsStreamDecoder() : HlsStreamDecoder (FFmpegLoader::getDefaultLibraries()) {}

HlsStreamDecoder::HlsStreamDecoder (FFmpegLoader::Libraries& librariesToUse) : Decoder (librariesToUse, stopWaitMs) {}

HlsStreamDecoder::~HlsStreamDecoder() = default;

std::function<void()> HlsStreamDecoder::makeRun (const std::string& url, DecoderStart start,
                                                 std::shared_ptr<DecoderSession> session, std::shared_ptr<Report> runReport)
{
    // A fresh programme (not a resume) finds its timeline anew.
    if (start.startSeconds <= 0.0)
        programmeStart = std::make_shared<std::atomic<double>> (std::numeric_limits<double>::quiet_NaN());

    auto job = std::make_shared<Job> (libraries, url, std::move (session), std::move (runReport), start, programmeStart);
    return [job] { job->run(); };
}

uint64_t HlsStreamDecoder::getConnectingStatus() const noexcept
{
    return SegmentStatus::wordOf (Status::connecting);
}

uint64_t HlsStreamDecoder::getStatusAfterStop (uint64_t word) const noexcept
{
    const auto kind = SegmentStatus::kindOf<Status> (word);
    const bool inProgress = kind == Status::connecting || kind == Status::decoding || kind == Status::staticSegment
                         || kind == Status::liveSegment;
    return inProgress ? SegmentStatus::wordOf (Status::stopped) : word;
}

double HlsStreamDecoder::refreshDueMs (double targetDuration, bool broughtNothingNew, double previousFetchMs)
{
    const double targetMs = std::isfinite (targetDuration) && targetDuration > 0.0 ? targetDuration * 1000.0 : 2000.0;
    const double periodMs = std::max (broughtNothingNew ? targetMs / 2.0 : targetMs, (double) minimumRefreshMs);
    return previousFetchMs + std::min (periodMs, 3600000.0);
}

juce::String HlsStreamDecoder::describeStatus (uint64_t word) const
{
    return Job::textOf (word);
}

juce::String HlsStreamDecoder::Job::textOf (uint64_t word)
{
    const auto kind = SegmentStatus::kindOf<Status> (word);
    const auto position = SegmentStatus::positionOf (word);
    using HlsPlaylistParser::getFailureText;

    switch (kind)
    {
        case Status::idle:                  return "Idle";
        case Status::connecting:            return "Connecting...";
        case Status::decoding:              return "Decoding HLS...";
        case Status::stopped:               return "Stopped";
        case Status::ffmpegNotFound:        return "FFmpeg not found";
        case Status::noSegments:            return "No segments found in playlist";
        case Status::downloadFailed:        return "Failed to download playlist";
        case Status::emptyResponse:         return getFailureText (Parser::emptyResponse);
        case Status::notAPlaylist:          return getFailureText (Parser::notAPlaylist);
        case Status::parseError:            return getFailureText (Parser::parseError);
        case Status::noAudio:               return getFailureText (Parser::noAudio);
        case Status::tooLarge:              return getFailureText (Parser::tooLarge);
        case Status::staticSegment:         return "HLS: segment " + position;
        case Status::liveSegment:           return "HLS live: segment " + position;
        case Status::segmentsFailing:       return "HLS: segments keep failing";
        case Status::encryptionUnsupported: return "HLS: segments encrypted in a way not supported";
    }
    return {};
}
