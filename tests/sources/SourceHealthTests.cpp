#include "sources/ReconnectPolicy.h"
#include "sources/SourceHealth.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <ostream>
#include <vector>

void PrintTo (HealthState state, std::ostream* os)           { *os << getHealthWord (state); }
void PrintTo (const SourceHealth& health, std::ostream* os)  { *os << health.getDisplayText(); }

namespace
{
    constexpr double rate = 48000.0;

    /** A producer over time: what it delivers in each tick, observed every tick seconds. */
    struct Timeline
    {
        struct Step
        {
            double time;
            HealthObservation observation;
        };

        /** Audio at pace times real time, delivered in equal parts every tick; quiet audio has
            no sample above the silence threshold, so its run of quiet grows as it is measured. */
        Timeline& deliver (double until, double pace = 1.0, bool quiet = false)
        {
            return run (until, [&] (HealthObservation& o, double dt)
            {
                exactFrames += pace * rate * dt;
                o.framesDelivered = (uint64_t) std::llround (exactFrames);
                o.quietSeconds = quiet ? o.quietSeconds + pace * dt : 0.0;
            });
        }

        /** seconds of audio at once every `every` seconds, as a segmented stream arrives. */
        Timeline& bursts (double until, double every, double seconds)
        {
            auto nextBurst = now;
            return run (until, [&] (HealthObservation& o, double)
            {
                if (now + 1e-9 >= nextBurst)
                {
                    exactFrames += seconds * rate;
                    nextBurst += every;
                }
                o.framesDelivered = (uint64_t) std::llround (exactFrames);
            });
        }

        /** The producer still meant to deliver, but nothing comes. */
        Timeline& nothing (double until)   { return run (until, [] (HealthObservation&, double) {}); }

        Timeline& phase (ProducerPhase p, juce::String status = {})
        {
            current.phase = p;
            current.statusText = std::move (status);
            return *this;
        }

        Timeline& reconnecting (int attempt)
        {
            current.reconnecting = attempt > 0;
            current.reconnectAttempt = attempt;
            return *this;
        }

        /** A new producer counts from zero again. */
        Timeline& restartCount()   { exactFrames = 0.0; return *this; }

        Timeline& run (double until, const std::function<void (HealthObservation&, double)>& produce)
        {
            while (now + tick <= until + 1e-9)
            {
                now += tick;
                produce (current, tick);
                steps.push_back ({ now, current });
            }
            return *this;
        }

        /** The health at every step, evaluated from the start. */
        std::vector<SourceHealth> evaluate (SourceHealthEvaluator evaluator = {}) const
        {
            std::vector<SourceHealth> result;
            for (const auto& step : steps)
                result.push_back (evaluator.update (step.observation, step.time));
            return result;
        }

        HealthState stateAt (double time) const
        {
            const auto all = evaluate();
            for (size_t i = steps.size(); i-- > 0;)
                if (steps[i].time <= time + 1e-9)
                    return all[i].state;
            return HealthState::Idle;
        }

        /** Every state seen in [from, to]. */
        std::vector<HealthState> statesBetween (double from, double to) const
        {
            const auto all = evaluate();
            std::vector<HealthState> seen;
            for (size_t i = 0; i < steps.size(); ++i)
                if (steps[i].time >= from - 1e-9 && steps[i].time <= to + 1e-9
                    && (seen.empty() || seen.back() != all[i].state))
                    seen.push_back (all[i].state);
            return seen;
        }

        explicit Timeline (double tickSeconds = 0.25) : tick (tickSeconds) { current.sampleRate = rate; current.phase = ProducerPhase::Delivering; }

        double tick;
        double now = 0.0;
        double exactFrames = 0.0;
        HealthObservation current;
        std::vector<Step> steps;
    };

    using States = std::vector<HealthState>;
    constexpr auto connecting = HealthState::Connecting, live = HealthState::Live, stalled = HealthState::Stalled,
                   silent = HealthState::Silent;
}

TEST (SourceHealth, ASteadyProducerIsLiveAndStalledAboutThreeSecondsAfterItStops)
{
    for (const double tick : { 1.0 / 30.0, 0.5, 1.0 })
    {
        SCOPED_TRACE (tick);
        Timeline t (tick);
        t.deliver (20.0).nothing (30.0);

        EXPECT_EQ (t.statesBetween (0.0, 20.0), States { live });
        EXPECT_EQ (t.stateAt (22.5), live);
        EXPECT_EQ (t.stateAt (20.0 + 3.0 + tick + 0.05), stalled);
        EXPECT_EQ (t.statesBetween (24.5, 30.0), States { stalled });
    }
}

TEST (SourceHealth, SegmentBurstsNeverFlapAndAStopShowsThreeSecondsAfterTheNextSegmentWasDue)
{
    // Segment length and the wait between them, as a live playlist delivers.
    for (const double segment : { 1.0, 2.0, 4.0, 6.0, 9.0 })
    {
        SCOPED_TRACE (segment);
        Timeline t;
        t.bursts (120.0, segment, segment).nothing (140.0);

        EXPECT_EQ (t.statesBetween (0.25, 120.0), States { live });

        // The last segment's audio lasts its length, at most the lead a burst can earn (6 s).
        const auto lastBurst = std::floor (120.0 / segment) * segment;
        const auto dueAt = lastBurst + std::min (segment, 6.0);
        EXPECT_EQ (t.stateAt (dueAt + 2.75), live);
        EXPECT_EQ (t.stateAt (dueAt + 3.25), stalled);
    }
}

TEST (SourceHealth, AStartUpBufferPostponesTheVerdictByNoMoreThanTheLeadCap)
{
    Timeline t;
    t.bursts (0.25, 1.0, 30.0).deliver (60.0).nothing (80.0);

    EXPECT_EQ (t.statesBetween (0.25, 60.0), States { live });
    const auto lead = 6.0;     // the cap on what a start-up buffer may carry
    EXPECT_EQ (t.stateAt (60.0 + lead + 2.75), live);
    EXPECT_EQ (t.stateAt (60.0 + lead + 3.25), stalled);
}

TEST (SourceHealth, PaceMattersNotGaps)
{
    struct Case { const char* what; double pace; States expected; };
    const Case cases[] {
        { "a producer clock 0.1 % slow, all day", 0.999, { live } },
        { "a producer 1 % fast",                  1.01,  { live } },
        { "nothing at all",                       0.0,   { stalled } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        Timeline t (1.0);
        t.deliver (1.0).deliver (86400.0, c.pace);
        EXPECT_EQ (t.statesBetween (10.0, 86400.0), c.expected);
    }
}

TEST (SourceHealth, AStallEndsAsSoonAsAudioFlowsAgain)
{
    Timeline t;
    t.deliver (10.0).nothing (20.0).deliver (30.0);

    EXPECT_EQ (t.statesBetween (0.25, 30.0), (States { live, stalled, live }));
    EXPECT_EQ (t.stateAt (20.25), live);
}

TEST (SourceHealth, AProducerThatOpensButNeverDeliversIsConnectingThenStalled)
{
    Timeline t;
    t.phase (ProducerPhase::Connecting).nothing (5.0).phase (ProducerPhase::Delivering).nothing (12.0);

    EXPECT_EQ (t.stateAt (5.0), connecting);
    EXPECT_EQ (t.stateAt (8.0), connecting);   // its three seconds count from the open, not the start
    EXPECT_EQ (t.stateAt (8.25), stalled);
}

// What counts as quiet audio is the analyzer's (LoudnessAnalyzer's quiet frame count); here, how long.
TEST (SourceHealth, TenSecondsOfQuietAudioIsSilentAndSoundEndsItAtOnce)
{
    Timeline t;
    t.deliver (5.0).deliver (25.0, 1.0, true).deliver (30.0);

    EXPECT_EQ (t.stateAt (14.75), live);
    EXPECT_EQ (t.stateAt (15.25), silent);
    EXPECT_EQ (t.stateAt (25.0), silent);
    EXPECT_EQ (t.stateAt (25.25), live);
}

TEST (SourceHealth, AStalledSourceIsStalledNotSilent)
{
    Timeline t;
    t.deliver (12.0, 1.0, true).nothing (30.0);

    EXPECT_EQ (t.stateAt (11.0), silent);
    EXPECT_EQ (t.statesBetween (15.25, 30.0), States { stalled });
}

TEST (SourceHealth, ProducerPhasesAndReconnectingMapToTheirStates)
{
    Timeline t;
    t.phase (ProducerPhase::Idle).nothing (1.0)
     .phase (ProducerPhase::Connecting).nothing (2.0)
     .phase (ProducerPhase::Delivering).deliver (5.0)
     .phase (ProducerPhase::Error, "Read failed (err=-5)").nothing (6.0)
     .reconnecting (1).nothing (7.0)
     .phase (ProducerPhase::Connecting).reconnecting (2).nothing (8.0)
     .phase (ProducerPhase::Delivering).reconnecting (0).restartCount().nothing (9.0).deliver (12.0)
     .phase (ProducerPhase::Ended).nothing (13.0);

    const auto health = t.evaluate();
    const auto at = [&] (double time) { return health[(size_t) std::llround (time / t.tick) - 1]; };

    EXPECT_EQ (at (1.0), (SourceHealth { HealthState::Idle, 0, {} }));
    EXPECT_EQ (at (2.0), (SourceHealth { HealthState::Connecting, 0, {} }));
    EXPECT_EQ (at (5.0), (SourceHealth { HealthState::Live, 0, {} }));
    EXPECT_EQ (at (6.0), (SourceHealth { HealthState::Error, 0, "Read failed (err=-5)" }));
    EXPECT_EQ (at (7.0), (SourceHealth { HealthState::Reconnecting, 1, {} }));
    EXPECT_EQ (at (8.0), (SourceHealth { HealthState::Reconnecting, 2, {} }));
    // The new producer's count starts at 0 again: no audio yet, and its own three seconds.
    EXPECT_EQ (at (9.0).state, HealthState::Connecting);
    EXPECT_EQ (at (9.5).state, HealthState::Live);
    EXPECT_EQ (at (13.0), (SourceHealth { HealthState::Ended, 0, {} }));
}

TEST (SourceHealth, MarkWordColourAndDimming)
{
    struct Case { SourceHealth health; const char* text; uint32_t colour; bool dims; };
    const Case cases[] {
        { { HealthState::Idle },                       "idle",                      0xff8899aa, true },
        { { HealthState::Connecting },                 "connecting",                0xff8899aa, false },
        { { HealthState::Live },                       "live",                      0xff44dd44, false },
        { { HealthState::Stalled },                    "stalled",                   0xffffaa33, true },
        { { HealthState::Silent },                     "silent",                    0xffffaa33, false },
        { { HealthState::Reconnecting, 3 },            "reconnecting #3",           0xffffaa33, true },
        { { HealthState::Ended },                      "ended",                     0xff8899aa, true },
        { { HealthState::Error, 0, "Open failed (err=-111)" }, "error: Open failed (err=-111)", 0xffff4444, true },
        { { HealthState::Error },                      "error",                     0xffff4444, true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.text);
        EXPECT_EQ (c.health.getDisplayText(), c.text);
        EXPECT_EQ (c.health.getColourArgb(), c.colour);
        EXPECT_EQ (c.health.dimsReadings(), c.dims);
    }

    juce::StringArray words;
    for (const auto state : allHealthStates)
        words.add (getHealthWord (state));
    EXPECT_EQ (words.joinIntoString (" "), "idle connecting live stalled silent reconnecting ended error");
}

TEST (ReconnectPolicy, DelaysDoubleFromOneSecondUpToThirty)
{
    const std::vector<double> expected { 1, 2, 4, 8, 16, 30, 30, 30 };
    std::vector<double> delays;
    for (int attempt = 1; attempt <= 8; ++attempt)
        delays.push_back (ReconnectPolicy::delayForAttempt (attempt));
    EXPECT_EQ (delays, expected);
    EXPECT_EQ (ReconnectPolicy::delayForAttempt (1000), 30.0);

    ReconnectPolicy policy;
    delays.clear();
    double now = 0.0;
    for (int i = 0; i < 8; ++i)
    {
        delays.push_back (policy.failed (now));
        EXPECT_FALSE (policy.isAttemptDue (now + delays.back() - 0.01));
        EXPECT_TRUE (policy.isAttemptDue (now + delays.back()));
        now += delays.back();
    }
    EXPECT_EQ (delays, expected);
}

TEST (ReconnectPolicy, AnEpisodeCountsOnceHoweverManyAttemptsItTakes)
{
    ReconnectPolicy policy;
    EXPECT_FALSE (policy.isReconnecting());
    EXPECT_FALSE (policy.isAttemptDue (1e9));

    for (int i = 0; i < 5; ++i)
        policy.failed (100.0 + i);

    EXPECT_TRUE (policy.isReconnecting());
    EXPECT_EQ (policy.getAttempt(), 5);
    EXPECT_EQ (policy.getEpisodeCount(), 1u);

    policy.recovered (120.0);
    policy.recovered (121.0);
    EXPECT_FALSE (policy.isReconnecting());
    EXPECT_EQ (policy.getAttempt(), 0);
    EXPECT_EQ (policy.getEpisodeCount(), 1u);

    // Long enough live: the next failure is a new episode that starts at 1 s.
    EXPECT_EQ (policy.failed (120.0 + ReconnectPolicy::stableSeconds), 1.0);
    EXPECT_EQ (policy.getAttempt(), 1);
    EXPECT_EQ (policy.getEpisodeCount(), 2u);
}

TEST (ReconnectPolicy, ASourceThatFailsSoonAfterComingBackKeepsItsBackOff)
{
    ReconnectPolicy policy;
    EXPECT_EQ (policy.failed (0.0), 1.0);
    EXPECT_EQ (policy.failed (1.0), 2.0);
    EXPECT_EQ (policy.failed (3.0), 4.0);
    policy.recovered (7.0);

    EXPECT_EQ (policy.failed (10.0), 8.0);
    EXPECT_EQ (policy.getAttempt(), 1);
    EXPECT_EQ (policy.getEpisodeCount(), 2u);
}
