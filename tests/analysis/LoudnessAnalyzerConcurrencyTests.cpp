#include "analysis/LoudnessAnalyzer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

namespace
{
    // Blocks are sized for the widest format a session switches to, so a producer that
    // still thinks in stereo never hands the analyzer too short a buffer.
    constexpr uint32_t widest = 8;
    constexpr uint64_t streamFrames = 256, deviceFrames = 256;

    std::vector<float> block (uint64_t frames, float level)
    {
        std::vector<float> b (frames * widest);
        for (size_t i = 0; i < b.size(); ++i)
            b[i] = level * (float) std::sin (0.13 * (double) i);
        return b;
    }

    bool readingsSane (const LoudnessAnalyzer& a)
    {
        const auto readings = a.getReadings();
        for (const auto& row : ReadingTable::rows)
            if (! std::isfinite (readings.*row.value))
                return false;

        // Read while a switch may change the format: at most the largest ring of the formats used.
        return a.getFifoFrameCount() < (uint64_t) LoudnessAnalyzer::ringSeconds * (96000 + RingStorage::pageSamples()) * 8;
    }

    struct Totals
    {
        std::atomic<int> sessions { 0 }, switches { 0 }, insane { 0 }, broken { 0 };
        std::atomic<uint64_t> pushes { 0 }, drainedFrames { 0 }, processed { 0 };
    };

    constexpr int switchesPerSession = 8;

    // The roads run flat out between short naps: enough to keep calls in flight during every
    // switch without starving the switching threads on a small machine.
    constexpr auto pace = std::chrono::microseconds (1000);

    // One session as the application lives it: a stream analyzer fed by a decoder-style producer
    // and drained by a timer-style consumer, a device analyzer measured on an audio-style thread
    // that re-inits it as a restarted device would, and a message-style thread that resets,
    // switches formats and finally destroys both once their producers have stopped.
    void runSession (Totals& totals, int session)
    {
        auto stream = std::make_unique<LoudnessAnalyzer>();
        auto device = std::make_unique<LoudnessAnalyzer>();
        std::atomic<bool> stop { false };

        std::thread producer ([&]
        {
            const auto b = block (streamFrames, 0.3f);
            stream->init (48000, 2);
            while (! stop.load())
            {
                stream->pushSamples (b.data(), streamFrames);
                totals.pushes.fetch_add (1, std::memory_order_relaxed);
                std::this_thread::sleep_for (pace);
            }
        });

        std::thread consumer ([&]
        {
            while (! stop.load())
            {
                totals.drainedFrames.fetch_add ((uint64_t) stream->drainAndProcess (streamFrames), std::memory_order_relaxed);
                if (! readingsSane (*stream) || ! readingsSane (*device))
                    totals.insane.fetch_add (1);
                std::this_thread::sleep_for (2 * pace);
            }
        });

        std::thread audio ([&]
        {
            const auto b = block (deviceFrames, 0.5f);
            device->init (48000, 2);
            for (int i = 1; ! stop.load(); ++i)
            {
                if (i % 100 == 0)
                    device->init (i % 200 == 0 ? 44100 : 48000, 2);

                device->process (b.data(), deviceFrames);
                totals.processed.fetch_add (1, std::memory_order_relaxed);
                std::this_thread::sleep_for (2 * pace);
            }
        });

        // The message thread's part: resets and format switches (a zero rate leaves the analyzer
        // idle until the next init), varied by session so every switch path is taken.
        static constexpr std::pair<uint32_t, uint32_t> formats[] = { { 44100, 1 }, { 48000, 6 }, { 0, 2 },
                                                                     { 48000, 2 }, { 96000, 8 } };
        for (int i = 0; i < switchesPerSession; ++i)
        {
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
            const auto [rate, channels] = formats[(size_t) (session + i) % std::size (formats)];

            switch ((session + i) % 4)
            {
                case 0:  stream->reset(); break;
                case 1:  device->reset(); break;
                default: stream->init (rate, channels); break;
            }
            totals.switches.fetch_add (1);
        }

        stop = true;
        producer.join();
        consumer.join();
        audio.join();

        // Still a working analyzer after all that.
        stream->init (48000, 2);
        const auto check = block (streamFrames, 0.5f);
        stream->pushSamples (check.data(), streamFrames);
        if (stream->drainAndProcess (streamFrames) <= 0 || stream->getReadings().peakLeftDb > 0.0
            || stream->getReadings().peakLeftDb < -7.0)
            totals.broken.fetch_add (1);

        stream.reset();
        device.reset();
        totals.switches.fetch_add (2);
        totals.sessions.fetch_add (1);
    }
}

TEST (LoudnessAnalyzerConcurrency, EntryPointsSurviveInitResetAndDestructionUnderLoad)
{
    constexpr int lanes = 8, sessionsPerLane = 10;
    Totals totals;

    std::vector<std::thread> laneThreads;
    for (int lane = 0; lane < lanes; ++lane)
        laneThreads.emplace_back ([&totals, lane]
        {
            for (int session = 0; session < sessionsPerLane; ++session)
                runSession (totals, lane + session);
        });

    for (auto& t : laneThreads)
        t.join();

    EXPECT_EQ (totals.sessions.load(), lanes * sessionsPerLane);
    EXPECT_EQ (totals.insane.load(), 0);
    EXPECT_EQ (totals.broken.load(), 0);
    EXPECT_GT (totals.pushes.load(), 0u);
    EXPECT_GT (totals.drainedFrames.load(), 0u);
    EXPECT_GT (totals.processed.load(), 0u);

    std::cout << totals.sessions << " sessions, " << totals.switches << " switches, " << totals.pushes << " pushes, "
              << totals.drainedFrames << " frames drained, " << totals.processed << " device blocks\n";
}

// The analyzer's own switches race each other too: a device thread's init against the
// message thread's reset on the same analyzer, while the device keeps measuring.
TEST (LoudnessAnalyzerConcurrency, InitFromTheDeviceRacesResetFromTheMessageThread)
{
    LoudnessAnalyzer a;
    ASSERT_TRUE (a.init (48000, 2));
    std::atomic<bool> stop { false };
    std::atomic<int> failedInits { 0 }, inits { 0 };

    std::thread device ([&]
    {
        const auto b = block (deviceFrames, 0.5f);
        for (int i = 1; ! stop.load(); ++i)
        {
            if (i % 4 == 0)
            {
                if (! a.init (48000, 2))
                    failedInits.fetch_add (1);
                inits.fetch_add (1);
            }
            a.process (b.data(), deviceFrames);
            std::this_thread::sleep_for (pace);
        }
    });

    for (int i = 0; i < 25; ++i)
        a.reset();

    stop = true;
    device.join();

    EXPECT_EQ (failedInits.load(), 0);
    EXPECT_GT (inits.load(), 0);
    EXPECT_TRUE (a.isReady());
}

// Ad breaks cross three threads: a decoder marks them with its audio, the metering clock measures
// and logs them, and the window or the monitor reads the log and the programme, while RESETs come
// from the message thread. Every break read is whole, and numbers only grow.
TEST (LoudnessAnalyzerConcurrency, BreaksAreMarkedMeasuredAndReadAcrossThreads)
{
    LoudnessAnalyzer analyzer;
    ASSERT_TRUE (analyzer.init (48000, 2));
    std::atomic<bool> stop { false };
    std::atomic<int> torn { 0 };
    std::atomic<uint64_t> breaksRead { 0 };

    std::thread producer ([&]
    {
        const auto loud = block (1000, 0.5f), quiet = block (1000, 0.05f);
        for (int i = 0; ! stop.load(); ++i)
        {
            if (i % 7 == 0)
                analyzer.markBreak ({ i % 14 == 0 ? BreakMark::Kind::start : BreakMark::Kind::end, i % 3 == 0 ? 0.1 : 0.0 });
            while (analyzer.getFreeFrameCount() < 1000 && ! stop.load())
                std::this_thread::sleep_for (pace);
            analyzer.pushSamples ((i % 14) < 7 ? loud.data() : quiet.data(), 1000);
        }
    });

    std::thread consumer ([&]
    {
        while (! stop.load())
            if (analyzer.drainAndProcess (777) == 0)
                std::this_thread::sleep_for (pace);
    });

    std::thread reader ([&]
    {
        uint64_t seen = 0;
        while (! stop.load())
        {
            const auto& breaks = analyzer.getBreaks();
            const auto count = breaks.getBreakCount();
            if (count < seen)
                ++torn;
            for (auto n = count > BreakMeter::logSize ? count - BreakMeter::logSize + 1 : 1; n <= count; ++n)
                if (BreakReport report; breaks.readBreak (n, report))
                {
                    // Written whole: a break's own number, and figures of one break.
                    if (report.number != n || report.durationSeconds < 0.0 || ! std::isfinite (report.integratedLufs))
                        ++torn;
                    breaksRead.fetch_add (1);
                }
            BreakMeter::Programme programme;
            if (breaks.readProgramme (programme) && ! std::isfinite (programme.integratedLufs))
                ++torn;
            seen = count;
            std::this_thread::sleep_for (pace);
        }
    });

    for (int i = 0; i < 20; ++i)
    {
        std::this_thread::sleep_for (std::chrono::milliseconds (50));
        analyzer.reset();
    }
    // A slow, crowded machine may not finish a break between resets: let one complete and be read.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (60);
    while ((analyzer.getBreaks().getBreakCount() == 0 || breaksRead.load() == 0)
           && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for (std::chrono::milliseconds (10));
    stop.store (true);
    producer.join();
    consumer.join();
    reader.join();

    EXPECT_EQ (torn.load(), 0);
    EXPECT_GT (analyzer.getBreaks().getBreakCount(), 0u);
    EXPECT_GT (breaksRead.load(), 0u);
}

// The ring made smaller and larger again and again while a decoder waits for room and the clock
// drains, the limit changed from a third thread: every frame pushed is measured once, none
// dropped, none made up.
TEST (LoudnessAnalyzerConcurrency, TheRingChangesSizeUnderAProducerAndAConsumer)
{
    LoudnessAnalyzer analyzer;
    ASSERT_TRUE (analyzer.init (48000, 2));
    std::atomic<bool> stop { false };
    std::atomic<uint64_t> pushed { 0 }, drained { 0 };

    std::thread producer ([&]
    {
        const auto audio = block (1000, 0.25f);
        while (! stop.load())
        {
            analyzer.fitRingToBacklog();
            const auto frames = std::min<uint64_t> (analyzer.getFreeFrameCount(), 1000);
            if (frames == 0)
            {
                std::this_thread::sleep_for (pace);
                continue;
            }
            analyzer.pushSamples (audio.data(), frames);
            pushed.fetch_add (frames);
        }
    });

    std::thread consumer ([&]
    {
        while (! stop.load())
            if (const auto frames = analyzer.drainAndProcess (3000); frames > 0)
                drained.fetch_add ((uint64_t) frames);
            else
                std::this_thread::sleep_for (pace);
    });

    for (int i = 0; i < 60; ++i)
    {
        std::this_thread::sleep_for (std::chrono::milliseconds (10));
        analyzer.setBacklogLimit (std::chrono::milliseconds (i % 3 == 0 ? 0 : 200 * (i % 3)));
    }
    stop.store (true);
    producer.join();
    consumer.join();
    while (const auto frames = analyzer.drainAndProcess (3000))
        drained.fetch_add ((uint64_t) frames);

    EXPECT_EQ (analyzer.getDroppedFrameCount(), 0u);
    EXPECT_GT (pushed.load(), 48000u / 10);
    EXPECT_EQ (drained.load(), pushed.load());
    EXPECT_EQ (analyzer.getMeasuredFrameCount(), pushed.load());
}
