#include "MeteringClock.h"

#include "analysis/LoudnessAnalyzer.h"
#include "streaming/LiveBacklog.h"

#include <algorithm>
#include <cmath>

namespace
{
    constexpr int64_t nanosPerSecond = 1000000000;

    // Bounds that keep rate × time inside 64 bits: a longer gap owes no more than the ring can
    // hold anyway, and libebur128 refuses faster rates.
    constexpr int64_t maxElapsedNanos = 600 * nanosPerSecond;
    constexpr int64_t maxSampleRate = 3000000;
}

//==============================================================================
/** The clock's thread: turns wall-clock time into metered time, one pass per tick. */
class MeteringClock::Ticker final : public juce::Thread
{
public:
    explicit Ticker (MeteringClock& c) : juce::Thread ("MeteringClock"), clock (c) {}

    void run() override
    {
        auto last = std::chrono::steady_clock::now();
        double carriedNanos = 0.0;     // below one metered nanosecond, at speeds other than 1

        while (! threadShouldExit())
        {
            const auto factor = clock.getSpeed();
            wait (factor > 0.0 ? (int) tickInterval.count() : -1);

            const auto now = std::chrono::steady_clock::now();
            const auto wallNanos = std::chrono::duration_cast<Nanoseconds> (now - last).count();
            last = now;

            if (threadShouldExit())
                break;

            clock.measurePass (scaled (wallNanos, clock.getSpeed(), carriedNanos));
        }
    }

private:
    // Real time is passed through untouched, so the long-run pace is exact.
    static int64_t scaled (int64_t wallNanos, double factor, double& carried)
    {
        if (factor == 1.0)
            return wallNanos;

        const auto exact = (double) wallNanos * factor + carried;
        const auto whole = std::floor (exact);
        carried = exact - whole;
        return (int64_t) whole;
    }

    MeteringClock& clock;

    JUCE_DECLARE_NON_COPYABLE (Ticker)
};

//==============================================================================
MeteringClock::MeteringClock()
    : ticker (std::make_unique<Ticker> (*this))
{
    ticker->startThread (juce::Thread::Priority::normal);
}

MeteringClock::~MeteringClock()
{
    stop();
}

void MeteringClock::stop()
{
    // A pass never blocks and ends at the next analyzer once asked: wait for it, never kill.
    ticker->stopThread (-1);
}

void MeteringClock::add (LoudnessAnalyzer& analyzer, LiveQuery isLive, FragmentQuery fragmentLength, AheadQuery ahead)
{
    const std::scoped_lock guard (lock);

    if (std::none_of (entries.begin(), entries.end(), [&] (const Entry& e) { return e.analyzer == &analyzer; }))
    {
        analyzer.setBacklogLimit (recordedBacklog);
        entries.push_back ({ &analyzer, meteredNow, 0, 0, std::move (isLive), std::move (fragmentLength), std::move (ahead), {} });
    }
}

void MeteringClock::remove (LoudnessAnalyzer& analyzer)
{
    // Taking the lock waits for a drain in progress, so the analyzer is left alone from here on.
    const std::scoped_lock guard (lock);
    std::erase_if (entries, [&] (const Entry& e) { return e.analyzer == &analyzer; });
}

bool MeteringClock::contains (const LoudnessAnalyzer& analyzer) const
{
    const std::scoped_lock guard (lock);
    return std::any_of (entries.begin(), entries.end(), [&] (const Entry& e) { return e.analyzer == &analyzer; });
}

int MeteringClock::getNumAnalyzers() const
{
    const std::scoped_lock guard (lock);
    return (int) entries.size();
}

uint64_t MeteringClock::getFramesMeasured (const LoudnessAnalyzer& analyzer) const
{
    const std::scoped_lock guard (lock);
    for (const auto& e : entries)
        if (e.analyzer == &analyzer)
            return e.framesMeasured;
    return 0;
}

void MeteringClock::setSpeed (double factor)
{
    speed.store (std::max (0.0, factor), std::memory_order_relaxed);
    ticker->notify();
}

void MeteringClock::advance (Nanoseconds meteredTime)
{
    measurePass (std::max<int64_t> (0, meteredTime.count()));
}

void MeteringClock::measurePass (int64_t meteredTimeAdvance)
{
    int64_t now = 0;
    {
        const std::scoped_lock guard (lock);
        meteredNow += meteredTimeAdvance;
        now = meteredNow;
    }

    // The lock is taken per analyzer, so registration and queries wait for one drain at most.
    // A removal between two of them may leave an analyzer out of this pass: its time is owed
    // to it on the next.
    // A stop ends the pass between two analyzers: with many sources and a machine that cannot
    // keep up, a whole pass is seconds of catching up that nobody will read.
    for (size_t i = 0; ! ticker->threadShouldExit(); ++i)
    {
        const std::scoped_lock guard (lock);
        if (i >= entries.size())
            break;

        drainEntry (entries[i], now);
    }

    passes.fetch_add (1, std::memory_order_relaxed);
}

void MeteringClock::drainEntry (Entry& entry, int64_t now)
{
    // Two passes (the thread's and an advance()) may interleave: time never runs backwards.
    const auto elapsed = std::clamp<int64_t> (now - entry.lastDrain, 0, maxElapsedNanos);
    entry.lastDrain = std::max (entry.lastDrain, now);

    // Before the stream's format is known nothing is owed.
    const auto rate = std::min<int64_t> (entry.analyzer->getSampleRate(), maxSampleRate);
    if (rate == 0)
    {
        entry.creditFrameNanos = 0;
        return;
    }

    auto& playout = entry.playout;
    if (! playout.live && entry.isLive != nullptr && entry.isLive())
    {
        // From here it buffers first; what a recorded entry was owed does not carry over.
        playout = {};
        playout.live = true;
        playout.delayNanos = std::chrono::duration_cast<Nanoseconds> (initialLiveDelay).count();
        playout.lastArrival = now;
        entry.creditFrameNanos %= nanosPerSecond;
        // A delay learned from the bursts may take the whole ring; one of known segments takes
        // what they need (followFragments).
        if (entry.fragmentLength == nullptr || entry.fragmentLength() <= std::chrono::milliseconds (0))
            entry.analyzer->setBacklogLimit (std::chrono::milliseconds (0));
    }

    if (playout.live)
        followFragments (entry);

    if (playout.live && waitsForPlayout (entry, now, elapsed, rate))
        return;

    const auto measuredBefore = entry.framesMeasured;
    entry.creditFrameNanos += rate * elapsed;
    drainOwed (entry);

    if (playout.live)
    {
        // What it held before the drain, less what was drained: audio pushed meanwhile counts
        // as arrived at the next pass.
        playout.levelAfterPass -= std::min (playout.levelAfterPass, entry.framesMeasured - measuredBefore);

        // Dry with time still owed: an underrun, also where the decoder holds audio ahead (it
        // tops the ring up long before it runs dry, so that audio waits on a stalled decoder or
        // on the next segment's bytes). A drain refused while audio waits (the analyzer
        // resetting) is no underrun: that time stays owed like a recorded stream's, so the pace holds.
        if (entry.analyzer->getFifoFrameCount() == 0 && entry.creditFrameNanos >= nanosPerSecond)
        {
            playout.buffering = true;
            playout.learning = true;
            playout.heldSince = -1;
            playout.burstFrames = 0;
            entry.creditFrameNanos %= nanosPerSecond;
        }
    }

    // What a dry ring was owed is kept only up to maxCredit.
    const auto maxCreditFrameNanos = rate * std::chrono::duration_cast<Nanoseconds> (maxCredit).count();
    entry.creditFrameNanos = std::min (entry.creditFrameNanos, maxCreditFrameNanos);
}

void MeteringClock::drainOwed (Entry& entry)
{
    // drainAndProcess takes at most its drain capacity per call; a pass may need several.
    while (entry.creditFrameNanos >= nanosPerSecond)
    {
        const auto frames = entry.analyzer->drainAndProcess ((uint64_t) (entry.creditFrameNanos / nanosPerSecond));
        if (frames <= 0)
            break;

        entry.creditFrameNanos -= (int64_t) frames * nanosPerSecond;
        entry.framesMeasured += (uint64_t) frames;
    }
}

void MeteringClock::followFragments (Entry& entry)
{
    if (entry.fragmentLength == nullptr)
        return;

    const auto fragment = entry.fragmentLength();
    const auto nanos = std::chrono::duration_cast<Nanoseconds> (fragment).count();
    auto& playout = entry.playout;
    const bool readsAhead = nanos > 0 && entry.ahead != nullptr && entry.ahead().has_value();
    if (nanos <= 0 || (nanos == playout.fragmentNanos && readsAhead == playout.readsAhead))
        return;

    // A stream's first burst may be several segments (a live window is joined some segments
    // behind its newest): the segments' own length is the delay, and grows with them.
    playout.fragmentNanos = nanos;
    playout.readsAhead = readsAhead;
    playout.delayNanos = std::min (nanos, std::chrono::duration_cast<Nanoseconds> (maxLiveDelay).count());
    const auto delay = std::chrono::duration_cast<std::chrono::milliseconds> (Nanoseconds (playout.delayNanos));
    // Within the ring, as the delay is capped.
    entry.analyzer->setBacklogLimit (readsAhead ? readAheadBacklog : liveBacklogFor (delay));
}

uint64_t MeteringClock::framesInHand (const Entry& entry, int64_t rate)
{
    const auto ring = entry.analyzer->getFifoFrameCount();
    if (! entry.playout.readsAhead)
        return ring;

    const auto ahead = entry.ahead();
    const auto micros = ahead.has_value() ? std::clamp<int64_t> (ahead->count(), 0, maxElapsedNanos / 1000) : 0;
    return ring + (uint64_t) (micros * rate / 1000000);
}

bool MeteringClock::waitsForPlayout (Entry& entry, int64_t now, int64_t elapsed, int64_t rate)
{
    auto& playout = entry.playout;
    const auto level = framesInHand (entry, rate);
    const auto toNanos = [rate] (uint64_t frames) { return (int64_t) frames * nanosPerSecond / rate; };

    // The clock is the ring's only reader, so whatever is in hand beyond what the last pass
    // left arrived since (a re-init empties the ring: then nothing did).
    const auto arrived = level > playout.levelAfterPass ? level - playout.levelAfterPass : 0;
    playout.levelAfterPass = level;
    if (arrived > 0)
        playout.lastArrival = now;

    // The delay stays well inside the ring.
    const auto cap = std::min (std::chrono::duration_cast<Nanoseconds> (maxLiveDelay).count(),
                               std::chrono::duration_cast<Nanoseconds> (std::chrono::seconds (LoudnessAnalyzer::ringSeconds)).count() / 2);

    // A burst is audio arriving much faster than it plays (a segment decoded at once), over the
    // passes in a row that see it; a stream that flows at about its own pace has none.
    const bool bursting = toNanos (arrived) > 2 * elapsed;
    if (bursting)
    {
        playout.burstFrames += arrived;
    }
    else if (playout.burstFrames > 0)
    {
        if (playout.learning && playout.fragmentNanos == 0)
            playout.delayNanos = std::max (playout.delayNanos, toNanos (playout.burstFrames));
        playout.learning = false;
        playout.burstFrames = 0;
    }
    playout.delayNanos = std::min (playout.delayNanos, cap);

    if (! playout.buffering)
        return false;

    // Nothing is owed while buffering: the stream is late, not the meter.
    entry.creditFrameNanos %= nanosPerSecond;

    // A quarter more than the delay: after bursts of the delay's size that is the next burst
    // too, so one is always in hand. Held a quarter of the delay more, so that a burst may come
    // up to a burst and a quarter late: a playlist read again a moment too early is late by
    // half a segment or more.
    const auto target = playout.delayNanos + playout.delayNanos / 4;
    // While buffering the ring only fills, unless a re-init empties it.
    if (toNanos (level) < target)
        playout.heldSince = -1;
    else if (playout.heldSince < 0 && playout.burstFrames == 0)
        playout.heldSince = now;

    const bool held = playout.heldSince >= 0 && now - playout.heldSince >= playout.delayNanos / 4;
    const bool streamStopped = level > 0 && now - playout.lastArrival >= 4 * target;
    if (held || streamStopped)
    {
        // Measuring starts from this pass on; the time until it went to buffering.
        playout.buffering = false;
        playout.heldSince = -1;
    }
    return true;
}
