#pragma once

#include "DecoderSession.h"
#include "LiveBacklog.h"
#include "StreamFacts.h"

#include "analysis/LoudnessAnalyzer.h"

#include <juce_core/juce_core.h>

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

/** The segments of a live stream that one thread fetches ahead and the decoding thread plays,
    and the account of the audio they hold, published in the stream's facts for the metering
    clock. A stream read this way keeps its backlog here, compressed, and decodes it only as the
    analyzer's ring drains; the fetching thread's downloads never hold up the decoding.

    The account counts by the segments' listed durations, each one's from the moment its audio
    starts against the frames delivered since: so it never drifts with the listing's rounding,
    and a segment whose input ends early leaves nothing behind in it. From the queue's start the
    analyzer keeps only readAheadBacklog decoded, before the first audio comes, as the metering
    clock asks of such a stream once it sees it.

    A stop wakes both sides within waitStepMs. Detail: what the decoding thread needs of a
    segment beside its bytes.
*/
template <typename Detail>
class SegmentQueue
{
public:
    static constexpr int waitStepMs = 100;

    struct Entry
    {
        juce::MemoryBlock bytes;
        double seconds = 0.0;   // as listed
        Detail detail;
    };

    SegmentQueue (DecoderSession& sessionToServe, StreamFacts& factsToPublish)
        : session (sessionToServe), facts (factsToPublish)
    {
        session.ifGranted ([this]
        {
            facts.aheadFromFrame.store (facts.framesDelivered.load (std::memory_order_relaxed), std::memory_order_relaxed);
            facts.aheadRate.store (0, std::memory_order_relaxed);
            facts.aheadEndMicros.store (0, std::memory_order_release);
        });
        session.withAnalyzer ([] (LoudnessAnalyzer& analyzer) { analyzer.setBacklogLimit (readAheadBacklog); });
    }

    ~SegmentQueue()
    {
        session.ifGranted ([this] { facts.aheadEndMicros.store (-1, std::memory_order_release); });
    }

    /** Runs fetch on a thread of its own (named threadName, at most 15 characters) and decode on
        the calling thread, both against this queue: it is finished when fetch returns and closed
        when decode does, and the fetching thread is joined before this returns. fetch's result;
        nullopt when no thread could be had. */
    template <typename Fetch, typename Decode>
    auto fetchWhileDecoding (const char* threadName, Fetch&& fetch, Decode&& decode) -> std::optional<decltype (fetch())>
    {
        decltype (fetch()) result {};
        std::thread fetcher;
        try
        {
            fetcher = std::thread ([&]
            {
                ::pthread_setname_np (::pthread_self(), threadName);
                result = fetch();
                finish();
            });
        }
        catch (const std::system_error&)
        {
            return std::nullopt;
        }

        decode();
        close();
        fetcher.join();
        return result;
    }

    //==============================================================================
    // The fetching thread.

    /** Waits until another segment is wanted: while what is ahead is under limitSeconds, or
        nothing waits in the queue. A bound on when to fetch, not on what a segment may add, so
        that what is in hand always reaches the limit, however the segments' lengths fall
        (a playout that waits for more than the segments allowed would wait for ever). False
        when the queue was closed or a stop came. */
    bool waitForRoom (double limitSeconds)
    {
        std::unique_lock<std::mutex> hold (lock);
        for (;;)
        {
            if (closed || session.isStopRequested())
                return false;
            if (entries.empty() || aheadMicros() < limitSeconds * 1.0e6)
                return true;
            changed.wait_for (hold, std::chrono::milliseconds (waitStepMs));
        }
    }

    /** Queues a segment fetched; its audio counts as ahead from now. */
    void push (Entry entry)
    {
        {
            const std::lock_guard<std::mutex> hold (lock);
            queuedSeconds += entry.seconds;
            endMicros += entry.seconds * 1.0e6;
            entries.push_back (std::move (entry));
            publish();
        }
        changed.notify_all();
    }

    /** No more segments come. */
    void finish()
    {
        {
            const std::lock_guard<std::mutex> hold (lock);
            finished = true;
        }
        changed.notify_all();
    }

    //==============================================================================
    // The decoding thread.

    /** The next segment, waiting for one; nullopt once the queue is finished and empty, closed,
        or stopped, and when the next one fails `accept` (it then stays first). */
    std::optional<Entry> take (const std::function<bool (const Entry&)>& accept = nullptr)
    {
        std::unique_lock<std::mutex> hold (lock);
        for (;;)
        {
            if (closed || session.isStopRequested())
                return std::nullopt;
            if (! entries.empty())
                break;
            if (finished)
                return std::nullopt;
            changed.wait_for (hold, std::chrono::milliseconds (waitStepMs));
        }

        if (accept != nullptr && ! accept (entries.front()))
            return std::nullopt;

        auto entry = std::move (entries.front());
        entries.pop_front();
        queuedSeconds = std::max (0.0, queuedSeconds - entry.seconds);
        takenSeconds += entry.seconds;
        hold.unlock();
        changed.notify_all();
        return entry;
    }

    /** The audio of a segment taken starts (before any of it is delivered): from here its
        listed length, less what is delivered, is what remains of it. rate: the run's measured
        sample rate, 0 while not known. */
    void segmentStarts (double seconds, uint32_t rate)
    {
        const std::lock_guard<std::mutex> hold (lock);
        noteRate (rate);
        takenSeconds = std::max (0.0, takenSeconds - seconds);
        endMicros = deliveredMicros() + (seconds + takenSeconds + queuedSeconds) * 1.0e6;
        publish();
    }

    /** The input being played ends: what it had taken and not delivered is gone. */
    void inputEnds (uint32_t rate)
    {
        const std::lock_guard<std::mutex> hold (lock);
        noteRate (rate);
        takenSeconds = 0.0;
        endMicros = deliveredMicros() + queuedSeconds * 1.0e6;
        publish();
    }

    /** The decoding thread leaves: the fetching thread's waits end. */
    void close()
    {
        {
            const std::lock_guard<std::mutex> hold (lock);
            closed = true;
        }
        changed.notify_all();
    }

private:
    double deliveredMicros() const noexcept
    {
        return (double) facts.deliveredMicrosThisRun();
    }

    double aheadMicros() const noexcept   { return std::max (0.0, endMicros - deliveredMicros()); }

    void noteRate (uint32_t rate)
    {
        if (rate != 0 && rate != knownRate)
        {
            knownRate = rate;
            session.ifGranted ([&] { facts.aheadRate.store (rate, std::memory_order_relaxed); });
        }
    }

    void publish()
    {
        session.ifGranted ([this] { facts.aheadEndMicros.store ((int64_t) endMicros, std::memory_order_release); });
    }

    DecoderSession& session;
    StreamFacts& facts;

    std::mutex lock;
    std::condition_variable changed;
    std::deque<Entry> entries;
    double queuedSeconds = 0.0;   // in entries
    double takenSeconds = 0.0;    // taken, their audio not yet started
    double endMicros = 0.0;       // where the audio in hand ends, on the run's delivered timeline
    uint32_t knownRate = 0;
    bool finished = false, closed = false;

    JUCE_DECLARE_NON_COPYABLE (SegmentQueue)
};
