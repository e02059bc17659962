#include "MeteringClock.h"

#include "analysis/LoudnessAnalyzer.h"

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

void MeteringClock::add (LoudnessAnalyzer& analyzer)
{
    const std::scoped_lock guard (lock);

    if (std::none_of (entries.begin(), entries.end(), [&] (const Entry& e) { return e.analyzer == &analyzer; }))
        entries.push_back ({ &analyzer, meteredNow, 0, 0 });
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

    entry.creditFrameNanos += rate * elapsed;

    // drainAndProcess takes at most its drain capacity per call; a pass may need several.
    while (entry.creditFrameNanos >= nanosPerSecond)
    {
        const auto frames = entry.analyzer->drainAndProcess ((uint64_t) (entry.creditFrameNanos / nanosPerSecond));
        if (frames <= 0)
            break;

        entry.creditFrameNanos -= (int64_t) frames * nanosPerSecond;
        entry.framesMeasured += (uint64_t) frames;
    }

    // What a dry ring was owed is kept only up to maxCredit.
    const auto maxCreditFrameNanos = rate * std::chrono::duration_cast<Nanoseconds> (maxCredit).count();
    entry.creditFrameNanos = std::min (entry.creditFrameNanos, maxCreditFrameNanos);
}
