#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

/** What one run found out about its stream, as plain values. */
struct StreamRun
{
    bool live = false;               // over the network with no known end (a live playlist, a radio stream)
    bool reachedEnd = false;         // read to its end
    bool cutShort = false;           // a recorded programme that ended well before its duration
    bool failed = false;             // ended in a failure of its own (open, read or download)
    bool httpError = false;          // failed on an HTTP error status (4xx/5xx)
    bool startUnreachable = false;   // asked to start later in the programme and could not get there
};

/** What a decoder knows about its stream beyond the status text, for the source's health and
    reconnects. The worker writes it (a handed-off run writes nothing); any thread reads it.
*/
struct StreamFacts
{
    /** Frames handed to the analyzer over every run of the decoder: only ever grows (relaxed). */
    std::atomic<uint64_t> framesDelivered { 0 };
    /** The current run's stream comes over the network with no known end (a live playlist,
        a radio stream). */
    std::atomic<bool> live { false };
    /** The current run read its stream to the end. */
    std::atomic<bool> reachedEnd { false };
    /** The current run reached the end of a recorded programme well before its duration:
        its source stopped sending (an expired address whose segments are refused, say). */
    std::atomic<bool> cutShort { false };
    /** The current run ended in a failure of its own (open, read or download). */
    std::atomic<bool> failed { false };
    /** The current run failed on an HTTP error status (4xx/5xx). */
    std::atomic<bool> httpError { false };
    /** The current run was asked to start later in the programme and could not get there. */
    std::atomic<bool> startUnreachable { false };
    /** A live stream read a segment at a time: the longest segment its lists announced, in
        milliseconds; 0 while none is known. */
    std::atomic<uint32_t> fragmentMs { 0 };

    /** A live run whose decoder fetches its segments ahead: where the audio it holds fetched
        ends, in microseconds of the run's audio, counted from aheadFromFrame of framesDelivered
        at aheadRate (0 while the run's rate is not known); -1 while the run does not fetch ahead. */
    std::atomic<int64_t> aheadEndMicros { -1 };
    std::atomic<uint64_t> aheadFromFrame { 0 };
    std::atomic<uint32_t> aheadRate { 0 };

    /** The audio of this run delivered since its account began, in microseconds. */
    int64_t deliveredMicrosThisRun() const noexcept
    {
        const auto rate = aheadRate.load (std::memory_order_relaxed);
        const auto frames = framesDelivered.load (std::memory_order_relaxed) - aheadFromFrame.load (std::memory_order_relaxed);
        return rate > 0 ? (int64_t) (frames * 1000000 / rate) : 0;
    }

    /** The audio the run holds fetched and not yet delivered; nullopt when it does not fetch ahead. */
    std::optional<std::chrono::microseconds> audioAhead() const noexcept
    {
        const auto end = aheadEndMicros.load (std::memory_order_acquire);
        if (end < 0)
            return std::nullopt;
        return std::chrono::microseconds (std::max<int64_t> (0, end - deliveredMicrosThisRun()));
    }

    /** Raises fragmentMs to a segment length (seconds) a list announced. */
    void noteFragment (double seconds) noexcept
    {
        if (! (seconds > 0.0) || seconds > 3600.0)
            return;
        const auto ms = (uint32_t) (seconds * 1000.0 + 0.5);
        if (ms > fragmentMs.load (std::memory_order_relaxed))
            fragmentMs.store (ms, std::memory_order_relaxed);
    }

    /** The current run's facts, each loaded on its own. */
    StreamRun load() const noexcept
    {
        StreamRun run;
        run.failed = failed.load (std::memory_order_acquire);
        run.live = live.load (std::memory_order_relaxed);
        run.reachedEnd = reachedEnd.load (std::memory_order_relaxed);
        run.cutShort = cutShort.load (std::memory_order_relaxed);
        run.httpError = httpError.load (std::memory_order_relaxed);
        run.startUnreachable = startUnreachable.load (std::memory_order_relaxed);
        return run;
    }

    /** Clears what belongs to one run; framesDelivered goes on. */
    void beginRun() noexcept
    {
        live.store (false, std::memory_order_relaxed);
        reachedEnd.store (false, std::memory_order_relaxed);
        failed.store (false, std::memory_order_relaxed);
        cutShort.store (false, std::memory_order_relaxed);
        httpError.store (false, std::memory_order_relaxed);
        startUnreachable.store (false, std::memory_order_relaxed);
        aheadEndMicros.store (-1, std::memory_order_release);
    }
};
