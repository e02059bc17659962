#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class LoudnessAnalyzer;

/** The consumer of every stream source's ring: one thread of its own that measures each
    registered analyzer by elapsed time, its own sample rate × the time since its last drain,
    so a stream is measured at real-time pace whatever the window or the message loop do.

    Fractions of a frame are carried from pass to pass, so over any length of time exactly
    rate × time frames are taken while there is audio. A recorded stream's ring that runs dry
    keeps what it was owed, up to maxCredit, so a stream that stalled for long is not then
    measured at decoding speed.

    A live stream arrives in bursts (a segment at a time) and is measured behind a playout
    delay instead, so that it moves evenly rather than a burst at once and then nothing. A
    burst is audio arriving faster than twice its own pace, over the passes in a row that see
    it. A live entry starts buffering: nothing is measured and nothing is owed until, between
    bursts, the ring has held a quarter more than the delay for a quarter of the delay. After
    bursts of the delay's size one is then always in hand, so a burst may come more than a
    burst late (as a playlist read again a moment too early makes it) without a stop. A ring
    that runs dry with time owed buffers again. The first burst after the start and after each
    dry ring raises the delay to its size, up to a cap well inside the ring. A ring that holds
    less than the delay asks is measured all the same once nothing has arrived for four times
    that: the end of what the stream sends. A drain the analyzer refuses while audio waits (a
    reset) stays owed, live or not, so the pace holds.

    A live stream whose decoder fetches ahead holds its backlog itself, compressed, and decodes
    only as the ring drains: its ring is kept to readAheadBacklog (LiveBacklog.h), and what the
    playout waits for and sees arrive is the ring and what the decoder holds ahead together.

    Registration is for the message thread (or whichever one thread owns the sources); after
    remove() returns the clock never touches that analyzer again. Each drain and remove()
    share a short mutex on the clock's own list; nothing here is on an audio thread.
    reset() and init() of a registered analyzer may run at any time: the analyzer's own switch
    protocol keeps them apart from the clock's drains.

    Test seam: setSpeed() runs metered time faster (or stops it at 0) and advance() measures a
    given amount of metered time at once on the calling thread, serialised with the clock's
    own passes.
*/
class MeteringClock
{
public:
    using Nanoseconds = std::chrono::nanoseconds;

    // One pass per strip refresh: each read then sees a fresh block of about 1/30 s, whose sample
    // peaks cover all the audio since the last read. Shorter passes would mostly add cost, since
    // every measured block pays for the short-term window's sum whatever its length.
    static constexpr std::chrono::milliseconds tickInterval { 33 };
    static constexpr std::chrono::milliseconds maxCredit { 2000 };
    // What a recorded stream's decoder, which waits for room, keeps waiting in the ring: enough
    // to ride out a slow read, and no more held in memory. A live entry may fill the ring.
    static constexpr std::chrono::milliseconds recordedBacklog { 2000 };
    // A live stream's delay before its size is learned, and its cap (also at most half the ring).
    static constexpr std::chrono::milliseconds initialLiveDelay { 1000 };
    static constexpr std::chrono::milliseconds maxLiveDelay { 5000 };

    /** Whether a registered analyzer is fed by a live stream; asked at each pass until it
        answers yes, from then on the entry is live until it is removed. */
    using LiveQuery = std::function<bool()>;

    /** How long a live stream's segments are (0 while not known); asked at each pass of a live
        entry. A known length is the playout delay, rather than one learned from the bursts, and
        bounds what the stream's decoder keeps waiting in the ring (liveBacklogFor): a stream
        joined some segments behind keeps that backlog upstream, not decoded in memory. */
    using FragmentQuery = std::function<std::chrono::milliseconds()>;

    /** The audio a live stream's decoder holds fetched and not yet in the ring; nullopt while it
        fetches only on demand. Asked at each pass of a live entry of known segments. */
    using AheadQuery = std::function<std::optional<std::chrono::microseconds>()>;

    /** Starts the clock's thread at real time (speed 1). */
    MeteringClock();

    /** Stops the thread; registered analyzers are left untouched. */
    ~MeteringClock();

    /** Starts measuring an analyzer from now on; adding one twice does nothing. isLive,
        fragmentLength and ahead, when given, are asked by the passes (the clock's thread, or
        advance()'s caller) with the clock's lock held: they must not block. */
    void add (LoudnessAnalyzer& analyzer, LiveQuery isLive = nullptr, FragmentQuery fragmentLength = nullptr,
              AheadQuery ahead = nullptr);

    /** Stops measuring an analyzer; once this returns the clock never touches it again. */
    void remove (LoudnessAnalyzer& analyzer);

    bool contains (const LoudnessAnalyzer& analyzer) const;
    int getNumAnalyzers() const;

    /** Stops the thread for good (quitting); advance() still works. Idempotent. */
    void stop();

    /** Metered time per wall-clock time: 1 is real time, 0 stops the thread's advance. */
    void setSpeed (double factor);
    double getSpeed() const noexcept     { return speed.load (std::memory_order_relaxed); }

    /** Measures as if this much time had passed, on the calling thread. */
    void advance (Nanoseconds meteredTime);

    /** Frames the clock has drained from an analyzer since it was added; 0 if not registered. */
    uint64_t getFramesMeasured (const LoudnessAnalyzer& analyzer) const;

    /** Passes finished since construction: a count that stops means the measuring hangs. Any thread. */
    uint64_t getPassCount() const noexcept   { return passes.load (std::memory_order_relaxed); }

private:
    /** A live entry's playout: metered nanoseconds, and audio lengths in nanoseconds of audio
        so that they hold across a change of rate. */
    struct Playout
    {
        bool live = false;
        bool buffering = true;
        bool learning = true;           // the next whole burst sets the delay
        int64_t delayNanos = 0;         // what the ring must hold before measuring (re)starts
        int64_t fragmentNanos = 0;      // the segments' length when the stream tells it, else 0
        bool readsAhead = false;        // its decoder holds the backlog (once the length is known)
        int64_t heldSince = -1;         // since when it has held enough; -1: it does not
        int64_t lastArrival = 0;
        uint64_t levelAfterPass = 0;    // frames in hand the last pass left, so that what is more now arrived since
        uint64_t burstFrames = 0;       // arrived in the burst under way
    };

    struct Entry
    {
        LoudnessAnalyzer* analyzer = nullptr;
        int64_t lastDrain = 0;          // metered nanoseconds
        int64_t creditFrameNanos = 0;   // frames owed × 1e9, so fractions carry exactly
        uint64_t framesMeasured = 0;
        LiveQuery isLive;
        FragmentQuery fragmentLength;
        AheadQuery ahead;
        Playout playout;
    };

    class Ticker;

    void measurePass (int64_t meteredTimeAdvance);
    static void drainEntry (Entry& entry, int64_t now);
    static void drainOwed (Entry& entry);
    static bool waitsForPlayout (Entry& entry, int64_t now, int64_t elapsed, int64_t rate);
    static void followFragments (Entry& entry);
    static uint64_t framesInHand (const Entry& entry, int64_t rate);

    mutable std::mutex lock;      // the list and the metered time, held for one drain at a time
    std::vector<Entry> entries;
    int64_t meteredNow = 0;
    std::atomic<double> speed { 1.0 };
    std::atomic<uint64_t> passes { 0 };
    std::unique_ptr<Ticker> ticker;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MeteringClock)
};
