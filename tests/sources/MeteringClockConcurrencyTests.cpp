#include "analysis/LoudnessAnalyzer.h"
#include "sources/MeteringClock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

namespace
{
    constexpr uint32_t widest = 6;
    constexpr uint64_t blockFrames = 480;

    /** A decoder-style producer: inits its analyzer, then pushes blocks whenever the ring has
        room (as a decoder with back-pressure does), re-initialising it now and then with
        another format as a stream whose format changes would. */
    class Producer
    {
    public:
        explicit Producer (LoudnessAnalyzer& a) : analyzer (a), thread ([this] { run(); }) {}
        ~Producer()   { stopFlag.store (true); thread.join(); }

        uint64_t getPushed() const   { return pushed.load(); }

        /** Keeps the format it has from now on. */
        void settle()                { settled.store (true); }

    private:
        void run()
        {
            std::vector<float> block (blockFrames * widest);
            for (size_t i = 0; i < block.size(); ++i)
                block[i] = 0.2f * (float) std::sin (0.05 * (double) i);

            constexpr std::pair<uint32_t, uint32_t> formats[] { { 48000, 2 }, { 44100, 6 }, { 48000, 1 } };
            for (int round = 0; ! stopFlag.load(); ++round)
            {
                const auto [rate, channels] = formats[round % 3];
                analyzer.init (rate, channels);

                for (int i = 0; (i < 400 || settled.load()) && ! stopFlag.load(); ++i)
                {
                    if (analyzer.getFreeFrameCount() >= blockFrames)
                    {
                        analyzer.pushSamples (block.data(), blockFrames);
                        pushed.fetch_add (blockFrames);
                    }
                    std::this_thread::sleep_for (std::chrono::microseconds (500));
                }
            }
        }

        LoudnessAnalyzer& analyzer;
        std::atomic<bool> stopFlag { false }, settled { false };
        std::atomic<uint64_t> pushed { 0 };
        std::thread thread;
    };

    /** A registered stream source: its analyzer and the producer that feeds it. A live one is
        known live once another thread says so, as a decoder's facts tell the clock. */
    struct Source
    {
        Source (MeteringClock& c, bool live) : clock (c)
        {
            if (live)
                clock.add (*analyzer, [flag = knownLive] { return flag->load (std::memory_order_relaxed); });
            else
                clock.add (*analyzer);
        }

        ~Source()
        {
            // The registry's order: the producer stops, the clock lets go, then the analyzer goes.
            producer.reset();
            clock.remove (*analyzer);
        }

        MeteringClock& clock;
        const std::shared_ptr<std::atomic<bool>> knownLive = std::make_shared<std::atomic<bool>> (false);
        std::unique_ptr<LoudnessAnalyzer> analyzer = std::make_unique<LoudnessAnalyzer>();
        std::unique_ptr<Producer> producer = std::make_unique<Producer> (*analyzer);
    };
}

// The clock's thread drains (at 4 times real time, so rings run dry and fill again) while the
// producers re-init their analyzers, a message-style thread resets them, reads their readings,
// and replaces whole sources (remove, then destroy), and a test-style thread steps the clock
// by hand between the thread's passes. Half the sources are live, measured behind the playout
// delay, and told so from the message-style thread. Meant for ThreadSanitizer; the readings
// stay finite.
TEST (MeteringClockConcurrency, DrainsWhileAnalyzersAreResetReinitialisedAndReplaced)
{
    MeteringClock clock;
    clock.setSpeed (4.0);

    std::vector<std::unique_ptr<Source>> sources;
    for (int i = 0; i < 4; ++i)
        sources.push_back (std::make_unique<Source> (clock, i % 2 == 1));

    std::atomic<bool> stepping { true };
    std::thread stepper ([&]
    {
        while (stepping.load())
        {
            clock.advance (std::chrono::milliseconds (3));
            std::this_thread::sleep_for (std::chrono::milliseconds (7));
        }
    });

    int replaced = 0, resets = 0, insane = 0;
    const auto start = juce::Time::getMillisecondCounter();
    // Counted, not timed: a sanitizer build on a busy machine gets through as many switches.
    for (int tick = 1; (resets < 12 || replaced < 6) && juce::Time::getMillisecondCounter() - start < 50000; ++tick)
    {
        for (const auto& s : sources)
        {
            s->knownLive->store (true, std::memory_order_relaxed);
            const auto readings = s->analyzer->getReadings();
            for (const auto r : { readings.momentaryLufs, readings.integratedLufs, readings.peakLeftDb })
                if (! std::isfinite (r))
                    ++insane;
        }

        if (tick % 7 == 0)
        {
            sources[(size_t) (tick % 4)]->analyzer->reset();
            ++resets;
        }

        if (tick % 11 == 0)
        {
            auto& slot = sources[(size_t) (tick % 4)];
            slot.reset();
            slot = std::make_unique<Source> (clock, tick % 2 == 1);
            ++replaced;
        }

        std::this_thread::sleep_for (std::chrono::milliseconds (15));
    }

    stepping.store (false);
    stepper.join();

    EXPECT_EQ (insane, 0);
    EXPECT_GE (resets, 10);
    EXPECT_GE (replaced, 5);
    EXPECT_EQ (clock.getNumAnalyzers(), 4);

    // Every source still measures after all that, once its format holds: a live one buffers
    // again after each re-init, so it needs one format for long enough to fill its delay.
    for (const auto& s : sources)
        s->producer->settle();
    for (const auto& s : sources)
    {
        const auto before = clock.getFramesMeasured (*s->analyzer);
        for (int waited = 0; waited < 3000 && clock.getFramesMeasured (*s->analyzer) == before; waited += 10)
            std::this_thread::sleep_for (std::chrono::milliseconds (10));
        EXPECT_GT (clock.getFramesMeasured (*s->analyzer), before);
    }

    sources.clear();
    EXPECT_EQ (clock.getNumAnalyzers(), 0);
}
