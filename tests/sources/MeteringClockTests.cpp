#include "analysis/LoudnessAnalyzer.h"
#include "sources/MeteringClock.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>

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

        uint32_t channels() const   { return analyzer.getNumChannels(); }

        LoudnessAnalyzer analyzer;
        bool ready = false;
    };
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

// Live streams arrive in bursts: a ring that ran dry is owed what it missed, but only up to
// maxCredit, so a stall of minutes is not measured afterwards at decoding speed.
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
