#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>

/** What a live stream read a segment at a time keeps in hand beyond what is being measured, for
    segments that last `segment`: the playout's quarter more than a segment, held, and half a
    second to spare, so one segment is always in hand and the next is fetched as the stream
    drains. Where its decoder fetches a segment only when the demuxer asks, this waits decoded
    in the analyzer's ring; a decoder that fetches ahead holds it itself, still compressed. */
inline std::chrono::milliseconds liveBacklogFor (std::chrono::milliseconds segment) noexcept
{
    return segment + segment / 2 + std::chrono::milliseconds (500);
}

/** liveBacklogFor in seconds, for the longest segment a list gives in seconds (bounded to an
    hour: a list can say anything). */
inline double liveBacklogSecondsFor (double longestSegmentSeconds) noexcept
{
    const auto segment = std::chrono::milliseconds ((int64_t) std::ceil (std::clamp (longestSegmentSeconds, 0.0, 3600.0) * 1000.0));
    return std::chrono::duration<double> (liveBacklogFor (segment)).count();
}

/** What the analyzer's ring of a live stream whose decoder fetches ahead keeps decoded: the
    decoder tops it up at every wake-up, a tenth of a second apart, a frame at a time. */
inline constexpr std::chrono::milliseconds readAheadBacklog { 300 };
