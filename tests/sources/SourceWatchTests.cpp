// The supervision of one source over scripted time: a producer whose snapshots the test writes,
// so each decision (reconnect, resume point, giving up) is checked without waiting on a clock.

#include "analysis/LoudnessAnalyzer.h"
#include "sources/SourceWatch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

void PrintTo (HealthState state, std::ostream* os)   { *os << getHealthWord (state); }

namespace
{
    /** Shows what the test sets, and notes every start it is asked for. */
    struct ScriptedProducer final : public SourceProducer
    {
        void start (DecoderStart start) override    { starts.push_back (start); }
        void requestStop() noexcept override {}
        bool stop (int) override                    { return true; }
        ProducerSnapshot observe() const override   { return snapshot; }

        ProducerSnapshot snapshot;
        std::vector<DecoderStart> starts;
    };

    struct WatchedSource
    {
        WatchedSource()
        {
            producer.snapshot.phase = ProducerPhase::Delivering;
            producer.snapshot.active = true;
            producer.snapshot.sampleRate = 48000.0;
            producer.snapshot.numChannels = 2;
        }

        /** The producer delivered seconds of audio, and the watch looked at time now. */
        void deliver (double seconds, double now)
        {
            producer.snapshot.framesDelivered += (uint64_t) (seconds * 48000.0);
            watch.look (producer, analyzer, now);
        }

        void fail (double now, const juce::String& text = "Read error (gave up after retries)")
        {
            producer.snapshot.phase = ProducerPhase::Error;
            producer.snapshot.statusText = text;
            producer.snapshot.run.failed = true;
            watch.look (producer, analyzer, now);
        }

        /** A new run as the producer starts it: its facts start afresh. */
        void restartRun()
        {
            producer.snapshot.phase = ProducerPhase::Connecting;
            producer.snapshot.run = {};
        }

        LoudnessAnalyzer analyzer;
        ScriptedProducer producer;
        SourceWatch watch;
    };
}

// A live stream that fails is started again on the back-off, measuring on, and counts once.
TEST (SourceWatch, ALiveStreamComesBackOnTheBackOffAndCountsOnce)
{
    WatchedSource s;
    s.producer.snapshot.run.live = true;
    for (double t = 0.0; t <= 5.0; t += 0.25)
        s.deliver (0.25, t);
    EXPECT_EQ (s.watch.getHealth().state, HealthState::Live);

    s.fail (5.25);
    EXPECT_EQ (s.watch.getHealth().state, HealthState::Reconnecting);
    EXPECT_TRUE (s.producer.starts.empty()) << "the first attempt waits its second";

    s.watch.look (s.producer, s.analyzer, 6.3);
    ASSERT_EQ (s.producer.starts.size(), 1u);
    EXPECT_TRUE (s.producer.starts[0].keepMeasurement);
    EXPECT_EQ (s.producer.starts[0].startSeconds, 0.0) << "a live stream joins at its edge";

    // That attempt fails too: the next waits two seconds, and the episode is still one.
    s.restartRun();
    s.fail (6.6);
    s.watch.look (s.producer, s.analyzer, 7.7);
    EXPECT_EQ (s.producer.starts.size(), 1u);
    s.watch.look (s.producer, s.analyzer, 8.7);
    ASSERT_EQ (s.producer.starts.size(), 2u);
    EXPECT_EQ (s.watch.getHealth().reconnectAttempt, 2);

    s.restartRun();
    s.producer.snapshot.phase = ProducerPhase::Delivering;
    s.producer.snapshot.run.live = true;
    s.deliver (0.5, 9.0);
    s.deliver (0.25, 9.25);
    EXPECT_EQ (s.watch.getHealth().state, HealthState::Live);
    EXPECT_EQ (s.watch.getReconnectCount(), 1u);
}

// A recorded programme whose address expired resumes after the last frame delivered; one that
// cannot get there stays in error with the original failure; an ordinary recorded end is final.
TEST (SourceWatch, ARecordedRunIsRenewedOnlyWhereItsAddressExpiresAndResumesWhereItStopped)
{
    {
        WatchedSource s;
        s.producer.snapshot.addressExpires = true;
        s.deliver (12.5, 0.0);
        s.producer.snapshot.run.httpError = true;
        s.fail (1.0, "Read error (gave up after retries)");
        s.watch.look (s.producer, s.analyzer, 2.1);
        ASSERT_EQ (s.producer.starts.size(), 1u);
        EXPECT_DOUBLE_EQ (s.producer.starts[0].startSeconds, 12.5);

        // The renewed run cannot seek there.
        s.restartRun();
        s.producer.snapshot.phase = ProducerPhase::Error;
        s.producer.snapshot.statusText = "Cannot resume where measurement stopped";
        s.producer.snapshot.run.failed = true;
        s.producer.snapshot.run.startUnreachable = true;
        s.watch.look (s.producer, s.analyzer, 2.5);
        s.watch.look (s.producer, s.analyzer, 60.0);
        EXPECT_EQ (s.watch.getHealth().state, HealthState::Error);
        EXPECT_EQ (s.watch.getHealth().errorText, "Read error (gave up after retries)");
        EXPECT_EQ (s.producer.starts.size(), 1u) << "given up for good";
    }
    {
        WatchedSource s;   // the same failure where the address does not expire
        s.deliver (12.5, 0.0);
        s.producer.snapshot.run.httpError = true;
        s.fail (1.0);
        s.watch.look (s.producer, s.analyzer, 60.0);
        EXPECT_TRUE (s.producer.starts.empty());
        EXPECT_EQ (s.watch.getHealth().state, HealthState::Error);
    }
    {
        WatchedSource s;   // a recorded programme read to its end
        s.deliver (3.0, 0.0);
        s.producer.snapshot.phase = ProducerPhase::Ended;
        s.producer.snapshot.run.reachedEnd = true;
        s.watch.look (s.producer, s.analyzer, 1.0);
        s.watch.look (s.producer, s.analyzer, 60.0);
        EXPECT_TRUE (s.producer.starts.empty());
        EXPECT_EQ (s.watch.getHealth().state, HealthState::Ended);
    }
}

// Silence is judged on every channel by sample peak, not by loudness: a 5.1 programme with
// dialogue in the centre alone is live, an LFE alone is live with no loudness to show, and only
// audio with no channel above -60 dBFS for ten seconds is silent.
TEST (SourceWatch, SilenceIsNoChannelAboveTheThresholdForTenSeconds)
{
    struct Case { const char* what; uint32_t channels; int soundChannel; double dbfs, frequency; HealthState after; bool hasLoudness; };
    const Case cases[] {
        { "5.1, dialogue in the centre only", 6, 2, -23.0, 1000.0, HealthState::Live, true },
        { "5.1, the LFE only",                6, 3, -20.0, 60.0, HealthState::Live, false },
        { "10 channels, the tenth only",      10, 9, -40.0, 1000.0, HealthState::Live, false },
        { "5.1, -61 dBFS on every channel",   6, -1, -61.0, 1000.0, HealthState::Silent, true },
        { "stereo, zeros",                    2, -2, 0.0, 1000.0, HealthState::Silent, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        WatchedSource s;
        s.producer.snapshot.numChannels = (int) c.channels;
        ASSERT_TRUE (s.analyzer.init (48000, c.channels));

        // Half a second per look; -1 sounds on every channel, -2 on none.
        std::vector<float> block (24000 * c.channels, 0.0f);
        const auto gain = std::pow (10.0, c.dbfs / 20.0);
        uint64_t frame = 0;
        for (double t = 0.5; t <= 12.0; t += 0.5)
        {
            for (size_t i = 0; i < 24000; ++i, ++frame)
                for (uint32_t ch = 0; ch < c.channels; ++ch)
                    block[i * c.channels + ch] = c.soundChannel == (int) ch || c.soundChannel == -1
                        ? (float) (gain * std::sin (2.0 * juce::MathConstants<double>::pi * c.frequency * (double) frame / 48000.0))
                        : 0.0f;
            s.analyzer.process (block.data(), 24000);
            s.deliver (0.5, t);

            if (t == 9.5)
                EXPECT_EQ (s.watch.getHealth().state, HealthState::Live) << "quiet for less than ten seconds";
        }

        EXPECT_EQ (s.watch.getHealth().state, c.after);
        EXPECT_EQ (s.analyzer.getReadings().momentaryLufs != LoudnessAnalyzer::noValue, c.hasLoudness);
    }
}

// A network source that never got going (the origin comes up after the monitor, an open that
// hangs inside FFmpeg) is tried again on the back-off, a video page on a slower one; a local
// file that cannot be opened stays an error.
TEST (SourceWatch, ANetworkSourceThatNeverGotGoingKeepsTrying)
{
    struct Case { const char* name; bool network; bool page; bool hangs; double firstAttemptAfter; };
    const Case cases[] {
        { "stream refused",   true,  false, false, 1.0 },
        { "stream hangs",     true,  false, true,  1.0 },
        { "page fails",       true,  true,  false, SourceWatch::pageFirstDelaySeconds },
        { "local file",       false, false, false, -1.0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        WatchedSource s;
        s.producer.snapshot.network = c.network;
        s.producer.snapshot.addressExpires = c.page;
        s.producer.snapshot.phase = ProducerPhase::Connecting;
        s.watch.look (s.producer, s.analyzer, 0.0);

        double failedAt = 0.5;
        if (c.hangs)
        {
            s.watch.look (s.producer, s.analyzer, SourceWatch::openDeadlineSeconds - 0.5);
            EXPECT_EQ (s.watch.getHealth().state, HealthState::Connecting);
            failedAt = SourceWatch::openDeadlineSeconds;
            s.watch.look (s.producer, s.analyzer, failedAt);
        }
        else
        {
            s.fail (failedAt, "Open failed (err=-111)");
        }

        if (c.firstAttemptAfter < 0.0)
        {
            s.watch.look (s.producer, s.analyzer, 100.0);
            EXPECT_EQ (s.watch.getHealth().state, HealthState::Error);
            EXPECT_TRUE (s.producer.starts.empty());
            continue;
        }

        const auto& health = s.watch.getHealth();
        EXPECT_EQ (health.state, HealthState::Reconnecting);
        EXPECT_EQ (health.getDisplayText(), "reconnecting #1");
        EXPECT_EQ (health.errorText, c.hangs ? "No audio within 10 s" : "Open failed (err=-111)");
        s.watch.look (s.producer, s.analyzer, failedAt + c.firstAttemptAfter - 0.1);
        EXPECT_TRUE (s.producer.starts.empty());
        s.watch.look (s.producer, s.analyzer, failedAt + c.firstAttemptAfter);
        ASSERT_EQ (s.producer.starts.size(), 1u);

        // The attempt hangs too: after the deadline it is given up and the next one waits longer.
        s.restartRun();
        const auto attemptAt = failedAt + c.firstAttemptAfter;
        s.watch.look (s.producer, s.analyzer, attemptAt + SourceWatch::openDeadlineSeconds);
        EXPECT_EQ (s.watch.getHealth().reconnectAttempt, 2);
        s.watch.look (s.producer, s.analyzer, attemptAt + SourceWatch::openDeadlineSeconds + 2.0 * c.firstAttemptAfter);
        ASSERT_EQ (s.producer.starts.size(), 2u);

        // The origin is up: live, one episode.
        s.producer.snapshot.phase = ProducerPhase::Delivering;
        const auto upAt = attemptAt + SourceWatch::openDeadlineSeconds + 2.0 * c.firstAttemptAfter + 0.5;
        s.deliver (0.25, upAt);
        s.deliver (0.25, upAt + 0.25);
        EXPECT_EQ (s.watch.getHealth().state, HealthState::Live);
        EXPECT_EQ (s.watch.getReconnectCount(), 1u);
    }
}
