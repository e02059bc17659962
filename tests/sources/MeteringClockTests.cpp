#include "analysis/LoudnessAnalyzer.h"
#include "sources/MeteringClock.h"
#include "streaming/LiveBacklog.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using halvarin::test::sine;
using halvarin::test::waitUntil;

namespace
{
    /** A clock whose thread stands still: time passes only through advance(). */
    struct SteppedClock
    {
        SteppedClock()    { clock.setSpeed (0.0); }
        MeteringClock clock;
    };

    /** An analyzer on a format with some seconds of a tone waiting in its ring. */
    struct FilledAnalyzer
    {
        FilledAnalyzer (uint32_t rate, uint32_t channels, double seconds)
        {
            ready = analyzer.init (rate, channels);
            push (seconds);
        }

        void push (double seconds)
        {
            const auto audio = sine (-20.0, seconds, (int) channels(), (double) analyzer.getSampleRate());
            analyzer.pushSamples (audio.data(), audio.size() / channels());
        }

        /** As a decoder that waits for room: what fits of `seconds`; returns the seconds pushed. */
        double pushWhatFits (double seconds)
        {
            analyzer.fitRingToBacklog();
            const auto rate = (double) analyzer.getSampleRate();
            const auto frames = std::min<uint64_t> (analyzer.getFreeFrameCount(), (uint64_t) std::llround (seconds * rate));
            const std::vector<float> audio (frames * channels(), 0.1f);
            analyzer.pushSamples (audio.data(), frames);
            return (double) frames / rate;
        }

        uint32_t channels() const   { return analyzer.getNumChannels(); }

        LoudnessAnalyzer analyzer;
        bool ready = false;
    };

    /** A burst of a live stream: when it arrives (metered seconds) and how much audio it brings. */
    struct Burst
    {
        double at = 0.0;
        double seconds = 0.0;
    };

    /** Bursts of `seconds` every `period`, the i-th arriving late[i] seconds after its time. */
    std::vector<Burst> burstsEvery (double period, double seconds, double from, const std::vector<double>& late)
    {
        std::vector<Burst> bursts;
        for (size_t i = 0; i < late.size(); ++i)
            bursts.push_back ({ from + period * (double) i + late[i], seconds });
        return bursts;
    }

    /** Steps a clock in 100 ms of metered time, the bursts pushed as their time comes, and notes
        what each step measured and what waited in the ring after it (seconds). */
    struct BurstRun
    {
        static constexpr double step = 0.1;

        BurstRun (MeteringClock& clockToStep, FilledAnalyzer& fed, bool waitForRoom = false)
            : clock (clockToStep), source (fed), waitsForRoom (waitForRoom) {}

        void run (const std::vector<Burst>& bursts, double untilSeconds, const std::function<void (double)>& atEachStep = {})
        {
            size_t next = 0;
            for (int i = 0; i * step < untilSeconds - 1.0e-9; ++i)
            {
                const auto now = i * step;
                for (; next < bursts.size() && bursts[next].at <= now + 1.0e-9; ++next)
                {
                    if (waitsForRoom)
                        upstream += bursts[next].seconds;
                    else
                        source.push (bursts[next].seconds);
                    pushed += bursts[next].seconds;
                }
                if (waitsForRoom)
                    upstream -= source.pushWhatFits (upstream);
                if (atEachStep != nullptr)
                    atEachStep (now);

                const auto before = clock.getFramesMeasured (source.analyzer);
                clock.advance (std::chrono::milliseconds (100));
                steps.push_back ((double) (clock.getFramesMeasured (source.analyzer) - before) / rate());
                waiting.push_back ((double) source.analyzer.getFifoFrameCount() / rate());
            }
        }

        double rate() const                { return (double) source.analyzer.getSampleRate(); }
        double measured() const            { return (double) clock.getFramesMeasured (source.analyzer) / rate(); }

        MeteringClock& clock;
        FilledAnalyzer& source;
        const bool waitsForRoom;
        double pushed = 0.0, upstream = 0.0;   // upstream: arrived, not yet in the ring
        std::vector<double> steps, waiting;
    };

    /** Every step that ended within (from, to] measured 0.1 s ± 0.05 of audio. */
    testing::AssertionResult evenBetween (const BurstRun& run, double from, double to)
    {
        int checked = 0;
        for (size_t i = 0; i < run.steps.size(); ++i)
        {
            const auto end = (double) (i + 1) * BurstRun::step;
            if (end <= from + 1.0e-9 || end > to + 1.0e-9)
                continue;
            ++checked;
            if (std::abs (run.steps[i] - BurstRun::step) > 0.05)
                return testing::AssertionFailure() << "the step ending at " << end << " s measured " << run.steps[i] << " s";
        }
        if (checked == 0)
            return testing::AssertionFailure() << "no steps";
        return testing::AssertionSuccess();
    }
}

// The pace the strips' timers used to keep (rate / 30 frames every 1/30 s), now by elapsed time:
// every step of a thirtieth of a second takes a thirtieth of the rate (the fraction carried),
// and a whole second takes exactly the rate.
TEST (MeteringClock, DrainsTheAnalyzersOwnRateTimesElapsedTime)
{
    for (const uint32_t rate : { 48000u, 44100u, 32000u, 22050u, 96000u })
    {
        SCOPED_TRACE (rate);
        SteppedClock stepped;
        FilledAnalyzer source (rate, 2, 2.0);
        ASSERT_TRUE (source.ready);
        stepped.clock.add (source.analyzer);

        uint64_t before = 0;
        int64_t elapsedNanos = 0;
        for (int step = 1; step <= 30; ++step)
        {
            const auto target = (int64_t) std::llround (step * 1.0e9 / 30.0);
            stepped.clock.advance (std::chrono::nanoseconds (target - elapsedNanos));
            elapsedNanos = target;

            const auto now = stepped.clock.getFramesMeasured (source.analyzer);
            EXPECT_NEAR ((double) (now - before), rate / 30.0, 1.0) << "step " << step;
            before = now;
        }

        EXPECT_EQ (before, rate) << "one second of steps takes exactly one second of audio";
        EXPECT_EQ (source.analyzer.getFifoFrameCount(), rate) << "the rest waits";
        EXPECT_GT (source.analyzer.getReadings().peakLeftDb, -21.0) << "what was drained was measured";
    }
}

// Steps much shorter than a frame period still add up: 1000 steps of 1 ms at 44.1 kHz (44.1
// frames each) take 44100 frames, and steps of 1 ns take a frame every 22676 or so.
TEST (MeteringClock, CarriesFractionsOfAFrame)
{
    SteppedClock stepped;
    FilledAnalyzer source (44100, 1, 2.0);
    ASSERT_TRUE (source.ready);
    stepped.clock.add (source.analyzer);

    for (int i = 0; i < 1000; ++i)
        stepped.clock.advance (1ms);
    EXPECT_EQ (stepped.clock.getFramesMeasured (source.analyzer), 44100u);

    for (int i = 0; i < 30000; ++i)
        stepped.clock.advance (1ns);
    EXPECT_EQ (stepped.clock.getFramesMeasured (source.analyzer), 44101u);
}

// A recorded stream's ring that ran dry is owed what it missed, but only up to maxCredit, so a
// stall of minutes is not measured afterwards at decoding speed.
TEST (MeteringClock, ADryRingBanksBoundedCredit)
{
    SteppedClock stepped;
    FilledAnalyzer source (48000, 2, 0.0);
    ASSERT_TRUE (source.ready);
    stepped.clock.add (source.analyzer);

    stepped.clock.advance (10s);
    EXPECT_EQ (stepped.clock.getFramesMeasured (source.analyzer), 0u);

    source.push (5.0);
    stepped.clock.advance (0s);
    const uint64_t credit = 2 * 48000;     // two seconds owed, not ten
    EXPECT_EQ (stepped.clock.getFramesMeasured (source.analyzer), credit);

    stepped.clock.advance (500ms);
    EXPECT_EQ (stepped.clock.getFramesMeasured (source.analyzer), credit + 24000u);

    // A burst smaller than the credit is taken whole, and what stays owed is again capped.
    stepped.clock.advance (1h);
    EXPECT_EQ (source.analyzer.getFifoFrameCount(), 0u);
    source.push (1.0);
    source.push (1.0);
    source.push (1.0);
    stepped.clock.advance (0s);
    EXPECT_EQ (source.analyzer.getFifoFrameCount(), 48000u);
}

// Before a stream's format is known (no init yet) the analyzer is owed nothing; a large step
// goes through several calls of at most the drain capacity each; 5.1 is paced in frames.
TEST (MeteringClock, OwesNothingBeforeTheFormatAndDrainsInCapacitySizedCalls)
{
    SteppedClock stepped;
    LoudnessAnalyzer analyzer;
    stepped.clock.add (analyzer);
    // Pushed at once rather than by a decoder that waits for room: a ring of its full size.
    analyzer.setBacklogLimit (0ms);
    stepped.clock.advance (5s);

    ASSERT_TRUE (analyzer.init (48000, 6));
    const auto audio = sine (-20.0, 3.0, 6, 48000.0);
    analyzer.pushSamples (audio.data(), 3 * 48000);
    ASSERT_EQ (analyzer.getFifoFrameCount(), 3u * 48000u);
    stepped.clock.advance (0s);
    EXPECT_EQ (stepped.clock.getFramesMeasured (analyzer), 0u);

    // 2 s of 6 channels is 576000 samples: six calls of the 96000-sample capacity.
    stepped.clock.advance (2s);
    EXPECT_EQ (stepped.clock.getFramesMeasured (analyzer), 2u * 48000u);
    EXPECT_EQ (analyzer.getFifoFrameCount(), 48000u);
}

TEST (MeteringClock, RegistrationAndRemoval)
{
    SteppedClock stepped;
    FilledAnalyzer a (48000, 2, 1.0), b (44100, 2, 1.0);
    auto& clock = stepped.clock;

    clock.add (a.analyzer);
    clock.add (a.analyzer);
    clock.add (b.analyzer);
    EXPECT_EQ (clock.getNumAnalyzers(), 2);

    clock.advance (100ms);
    EXPECT_EQ (clock.getFramesMeasured (a.analyzer), 4800u) << "added twice, drained once";
    EXPECT_EQ (clock.getFramesMeasured (b.analyzer), 4410u);

    clock.remove (a.analyzer);
    EXPECT_FALSE (clock.contains (a.analyzer));
    EXPECT_TRUE (clock.contains (b.analyzer));
    clock.advance (100ms);
    EXPECT_EQ (a.analyzer.getFifoFrameCount(), 48000u - 4800u) << "a removed analyzer is left alone";
    EXPECT_EQ (b.analyzer.getFifoFrameCount(), 44100u - 2u * 4410u);

    // Added again, it starts from now: the time it was away is not owed.
    clock.add (a.analyzer);
    clock.advance (0s);
    EXPECT_EQ (a.analyzer.getFifoFrameCount(), 48000u - 4800u);
    clock.remove (a.analyzer);
    clock.remove (b.analyzer);
    clock.remove (b.analyzer);
    EXPECT_EQ (clock.getNumAnalyzers(), 0);
}

// The clock's own thread keeps real time: over a second and a half of wall-clock time it takes
// the rate × the time elapsed, give or take a pass and a little scheduling.
TEST (MeteringClock, ItsThreadKeepsRealTime)
{
    MeteringClock clock;
    FilledAnalyzer source (48000, 2, 9.0);
    ASSERT_TRUE (source.ready);

    const auto start = juce::Time::getMillisecondCounterHiRes();
    clock.add (source.analyzer);
    juce::Thread::sleep (1500);
    const auto measured = (double) clock.getFramesMeasured (source.analyzer) / 48000.0;
    const auto elapsed = (juce::Time::getMillisecondCounterHiRes() - start) / 1000.0;

    EXPECT_LE (measured, elapsed + 0.04);
    EXPECT_GE (measured, elapsed - 0.1);
}

// The test seam: a faster clock measures a recording in a fraction of its length, and a clock
// slowed to 0 stands still until it is told otherwise.
TEST (MeteringClock, SpeedFactorScalesMeteredTime)
{
    MeteringClock clock;
    FilledAnalyzer source (48000, 2, 9.0);
    ASSERT_TRUE (source.ready);

    clock.setSpeed (0.0);
    clock.add (source.analyzer);
    juce::Thread::sleep (100);
    EXPECT_EQ (clock.getFramesMeasured (source.analyzer), 0u);

    clock.setSpeed (40.0);
    EXPECT_TRUE (waitUntil ([&] { return source.analyzer.getFifoFrameCount() == 0; }, 3000))
        << "9 s at 40 times real time";
    EXPECT_EQ (clock.getFramesMeasured (source.analyzer), 9u * 48000u);
}

// A live stream whose segments of 2 s arrive every 2 s, each up to 0.3 s late, is measured at
// an even 0.1 s per 0.1 s once its second segment is in, at most two segments and a half behind,
// and nothing is lost, also when the clock learns only after the first burst began that the
// stream is live. A recorded one keeps its credit: it waits while its ring is dry, then catches
// up what it was owed.
TEST (MeteringClock, LiveStreamsMoveEvenlyBehindAPlayoutDelay)
{
    struct Case
    {
        const char* name;
        double liveFrom;     // metered seconds from which the stream is known live; < 0: recorded
    };

    const auto bursts = burstsEvery (2.0, 2.0, 0.0, { 0.0, 0.3, 0.1, 0.3, 0.0, 0.2, 0.3, 0.1, 0.0, 0.2 });

    for (const auto& c : { Case { "live", 0.0 },
                           Case { "live, known after its first burst began", 0.3 },
                           Case { "recorded", -1.0 } })
    {
        SCOPED_TRACE (c.name);
        SteppedClock stepped;
        FilledAnalyzer source (48000, 2, 0.0);
        ASSERT_TRUE (source.ready);

        double now = 0.0;
        stepped.clock.add (source.analyzer, [&] { return c.liveFrom >= 0.0 && now >= c.liveFrom - 1.0e-9; });

        BurstRun run (stepped.clock, source);
        run.run (bursts, 21.0, [&] (double t) { now = t; });

        EXPECT_NEAR (run.measured() + run.waiting.back(), run.pushed, 1.0e-9) << "nothing lost";

        if (c.liveFrom >= 0.0)
        {
            // Up to the last segment's arrival, every step after the second segment's.
            EXPECT_TRUE (evenBetween (run, 3.5, 20.0));
            EXPECT_LE (*std::max_element (run.steps.begin(), run.steps.end()), 0.1 + 1.0e-9) << "never a jump";
            EXPECT_LE (*std::max_element (run.waiting.begin(), run.waiting.end()), 2.5 * 2.0 + 1.0e-9)
                << "at most two segments and a half behind";
        }
        else
        {
            EXPECT_EQ (run.waiting.back(), 0.0);
            EXPECT_NEAR (*std::max_element (run.steps.begin(), run.steps.end()), 0.4, 1.0e-9)
                << "0.3 s owed and the step's own 0.1 s";
        }
    }
}

// A live stream whose segments' length is known, joined three segments behind its newest, its
// decoder waiting for room: the delay is one segment, not the join's backlog, which stays
// upstream; the ring holds no more than the backlog for one segment and is sized for it, and
// the stream moves evenly with nothing lost, segments late by up to a second included.
TEST (MeteringClock, ALiveStreamOfKnownSegmentsKeepsItsBacklogUpstream)
{
    SteppedClock stepped;
    FilledAnalyzer source (48000, 2, 0.0);
    ASSERT_TRUE (source.ready);
    stepped.clock.add (source.analyzer, [] { return true; }, [] { return 2000ms; });

    auto bursts = burstsEvery (2.0, 2.0, 2.0, { 0.0, 1.0, 0.2, 0.0, 0.8, 0.0, 0.4, 0.0, 1.0, 0.0 });
    bursts.insert (bursts.begin(), { 0.0, 6.0 });

    BurstRun run (stepped.clock, source, true);
    double upstreamAtTen = 0.0;
    run.run (bursts, 24.0, [&] (double t) { upstreamAtTen = std::abs (t - 10.0) < 1.0e-9 ? run.upstream : upstreamAtTen; });

    const auto backlog = std::chrono::duration<double> (liveBacklogFor (2000ms)).count();
    EXPECT_TRUE (evenBetween (run, 1.0, 24.0));
    EXPECT_LE (*std::max_element (run.steps.begin(), run.steps.end()), 0.1 + 1.0e-9) << "never a jump";
    EXPECT_LE (*std::max_element (run.waiting.begin(), run.waiting.end()), backlog + 1.0e-9);
    EXPECT_LT ((double) source.analyzer.getRingFrameCapacity() / 48000.0, backlog + 0.5);
    EXPECT_NEAR (run.measured() + run.waiting.back() + run.upstream, run.pushed, 1.0e-6) << "nothing lost";
    EXPECT_GT (upstreamAtTen, 1.0) << "the join's backlog stayed upstream";
}

// A live stream whose decoder fetches its segments ahead and decodes them only as the ring drains:
// the clock counts what the decoder holds with what the ring holds, so the stream starts and moves
// as one kept in the ring would, joined behind its newest segment or at its live edge, segments up
// to a second late; the ring holds a fraction of a second, in a ring sized for that; nothing is
// lost. (Without the count such a ring never holds what the delay asks.)
TEST (MeteringClock, ALiveStreamFetchedAheadIsPlayedOutFromAFractionOfASecondInItsRing)
{
    struct Case
    {
        const char* name;
        std::vector<Burst> bursts;
    };

    auto joinedBehind = burstsEvery (2.0, 2.0, 2.0, { 0.0, 1.0, 0.2, 0.0, 0.8, 0.0, 0.4, 0.0, 1.0, 0.0 });
    joinedBehind.insert (joinedBehind.begin(), { 0.0, 6.0 });
    const auto atTheLiveEdge = burstsEvery (2.0, 2.0, 0.0, { 0.0, 0.0, 0.3, 0.9, 0.0, 0.2, 0.0, 1.0, 0.0, 0.0, 0.5, 0.0 });

    for (const auto& c : { Case { "joined three segments behind", joinedBehind }, Case { "at the live edge", atTheLiveEdge } })
    {
        SCOPED_TRACE (c.name);
        SteppedClock stepped;
        FilledAnalyzer source (48000, 2, 0.0);
        ASSERT_TRUE (source.ready);
        BurstRun run (stepped.clock, source, true);
        stepped.clock.add (source.analyzer, [] { return true; }, [] { return 2000ms; },
                           [&run] { return std::optional (std::chrono::microseconds (std::llround (run.upstream * 1.0e6))); });

        // A pass sees the stream live before its first audio, as the decoder says so on its first list.
        stepped.clock.advance (0ms);
        double mostUpstream = 0.0;
        run.run (c.bursts, 24.0, [&] (double) { mostUpstream = std::max (mostUpstream, run.upstream); });

        const auto ringBacklog = std::chrono::duration<double> (readAheadBacklog).count();
        EXPECT_TRUE (evenBetween (run, 3.0, 24.0));
        EXPECT_LE (*std::max_element (run.steps.begin(), run.steps.end()), 0.1 + 1.0e-9) << "never a jump";
        EXPECT_LE (*std::max_element (run.waiting.begin(), run.waiting.end()), ringBacklog + 1.0e-9);
        EXPECT_LT ((double) source.analyzer.getRingFrameCapacity() / 48000.0, ringBacklog + 0.1);
        EXPECT_GE (mostUpstream, 3.0) << "the backlog waited upstream";
        EXPECT_NEAR (run.measured() + run.waiting.back() + run.upstream, run.pushed, 1.0e-6) << "nothing lost";
    }
}

// A live stream that sent short segments, then none for 3 s, then 3 s segments: its ring runs
// dry, it buffers (measuring nothing and owing nothing, so no jump when it resumes), and the
// first burst after raises the delay, so the longer segments run evenly even when one comes
// 0.8 s late, which the delay learned from the short ones would not have covered.
TEST (MeteringClock, AnUnderrunBuffersAgainAndTheBurstAfterItRaisesTheDelay)
{
    SteppedClock stepped;
    FilledAnalyzer source (48000, 2, 0.0);
    ASSERT_TRUE (source.ready);
    stepped.clock.add (source.analyzer, [] { return true; });

    auto bursts = burstsEvery (0.5, 0.5, 0.0, std::vector<double> (10, 0.0));
    for (const auto& longer : burstsEvery (3.0, 3.0, 8.0, { 0.0, 0.0, 0.0, 0.8, 0.0, 0.0 }))
        bursts.push_back (longer);

    BurstRun run (stepped.clock, source);
    run.run (bursts, 26.0);

    EXPECT_TRUE (evenBetween (run, 1.8, 6.5));
    // Dry from 6.5 s; the first 3 s segment raises the delay, so it waits for the second.
    for (size_t i = 66; i < 120; ++i)
        EXPECT_EQ (run.steps[i], 0.0) << "buffering: the step ending at " << (double) (i + 1) * BurstRun::step << " s";
    EXPECT_TRUE (evenBetween (run, 12.3, 26.0));
    EXPECT_LE (*std::max_element (run.steps.begin(), run.steps.end()), 0.1 + 1.0e-9) << "never a jump";
    EXPECT_NEAR (run.measured() + run.waiting.back(), run.pushed, 1.0e-9) << "nothing lost";
}

// While a live entry buffers its ring is left alone; removed then, the clock never touches it
// again, and added again the entry starts afresh: here as a recorded one, measured at once.
TEST (MeteringClock, RemovedWhileBufferingAnEntryIsLeftAloneAndStartsAfreshWhenAddedAgain)
{
    SteppedClock stepped;
    FilledAnalyzer source (48000, 2, 0.5);
    ASSERT_TRUE (source.ready);
    auto& clock = stepped.clock;

    clock.add (source.analyzer, [] { return true; });
    clock.advance (1s);
    EXPECT_EQ (clock.getFramesMeasured (source.analyzer), 0u) << "half a second is less than the delay asks";

    clock.remove (source.analyzer);
    EXPECT_FALSE (clock.contains (source.analyzer));
    source.push (2.0);
    clock.advance (1s);
    EXPECT_EQ (source.analyzer.getFifoFrameCount(), 2u * 48000u + 24000u);

    clock.add (source.analyzer);
    clock.advance (100ms);
    EXPECT_EQ (clock.getFramesMeasured (source.analyzer), 4800u);
}

// RESET keeps the ring, so a live stream does not buffer again; a pass that meets the reset's
// switch is refused and owed, so the next catches up and the pace stays exact.
TEST (MeteringClock, ALiveStreamKeepsItsPaceThroughAReset)
{
    SteppedClock stepped;
    FilledAnalyzer source (48000, 2, 0.0);
    ASSERT_TRUE (source.ready);
    stepped.clock.add (source.analyzer, [] { return true; });

    constexpr int resetStep = 90;
    std::thread resetting;
    uint64_t measuredAtReset = 0;
    BurstRun run (stepped.clock, source);
    run.run (burstsEvery (2.0, 2.0, 0.0, std::vector<double> (10, 0.0)), 20.0, [&] (double t)
    {
        if (std::abs (t - resetStep * BurstRun::step) < 1.0e-9)
        {
            // The step is taken within the reset's grace period, while the analyzer refuses drains.
            measuredAtReset = stepped.clock.getFramesMeasured (source.analyzer);
            resetting = std::thread ([&] { source.analyzer.reset(); });
            ASSERT_TRUE (waitUntil ([&] { return ! source.analyzer.isReady(); }, 5000, 1));
        }
        else if (resetting.joinable())
        {
            resetting.join();
        }
    });

    ASSERT_EQ (run.steps.size(), 200u);
    EXPECT_TRUE (evenBetween (run, 3.0, resetStep * BurstRun::step));
    EXPECT_EQ (run.steps[resetStep], 0.0);
    EXPECT_NEAR (run.steps[resetStep + 1], 0.2, 1.0e-9) << "the refused step is owed";
    EXPECT_TRUE (evenBetween (run, (resetStep + 2) * BurstRun::step, 20.0));
    EXPECT_EQ (source.analyzer.getMeasuredFrameCount(), stepped.clock.getFramesMeasured (source.analyzer) - measuredAtReset)
        << "measured afresh from the reset";
    EXPECT_NEAR (run.measured() + run.waiting.back(), run.pushed, 1.0e-9) << "nothing lost";
}

// A live stream that stops sending with less in its ring than the delay asks is not left there:
// once nothing has arrived for four times that, what it holds is measured to its end.
TEST (MeteringClock, WhatALiveStreamSentLastIsMeasuredOnceItStopsSending)
{
    SteppedClock stepped;
    FilledAnalyzer source (48000, 2, 0.5);
    ASSERT_TRUE (source.ready);
    stepped.clock.add (source.analyzer, [] { return true; });

    stepped.clock.advance (100ms);
    for (int i = 0; i < 48; ++i)
        stepped.clock.advance (100ms);
    EXPECT_EQ (stepped.clock.getFramesMeasured (source.analyzer), 0u) << "4.8 s after the last audio it still waits";

    for (int i = 0; i < 20; ++i)
        stepped.clock.advance (100ms);
    EXPECT_EQ (stepped.clock.getFramesMeasured (source.analyzer), 24000u);
    EXPECT_EQ (source.analyzer.getFifoFrameCount(), 0u);
}
