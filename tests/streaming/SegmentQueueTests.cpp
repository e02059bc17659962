// The queue between a live stream's fetching thread and its decoding thread: when another
// segment is wanted, and the account of what is ahead that the metering clock reads.

#include "streaming/SegmentQueue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace
{
    constexpr uint32_t rate = 48000;
    constexpr double limit = 3.5;   // the backlog of 2 s segments

    struct Fixture
    {
        DecoderSession session { nullptr };
        StreamFacts facts;
        SegmentQueue<int> queue { session, facts };

        void push (double seconds)              { queue.push ({ juce::MemoryBlock (16), seconds, 0 }); }
        void deliver (double seconds)           { facts.framesDelivered += (uint64_t) std::llround (seconds * rate); }
        double ahead() const                    { return (double) facts.audioAhead().value_or (std::chrono::microseconds (-1)).count() / 1.0e6; }

        /** Waits for room on a thread of its own: the fetching side. */
        std::future<bool> waitForRoom()
        {
            return std::async (std::launch::async, [this] { return queue.waitForRoom (limit); });
        }
    };
}

// A segment under way, and a short one (a packager's last of a programme) queued behind it:
// what is in hand is still under the limit, so another segment is wanted, whatever its length,
// and none once what is ahead reaches the limit; as audio is delivered, one is wanted again.
// The account follows each segment from its start, so a segment's listed length never counts
// after its input ends.
TEST (SegmentQueue, AnotherSegmentIsWantedUntilWhatIsAheadReachesTheLimitAndTheAccountFollowsTheAudio)
{
    const auto within = [] (std::future<bool>& wanted, int ms)
    {
        return wanted.wait_for (std::chrono::milliseconds (ms)) == std::future_status::ready;
    };
    const auto stepMs = SegmentQueue<int>::waitStepMs;

    Fixture f;
    EXPECT_NEAR (f.ahead(), 0.0, 1.0e-6);
    auto first = f.waitForRoom();
    ASSERT_TRUE (within (first, 20 * stepMs) && first.get()) << "nothing queued";

    f.push (2.005);
    EXPECT_NEAR (f.ahead(), 2.005, 1.0e-6);
    ASSERT_TRUE (f.queue.take().has_value());
    f.queue.segmentStarts (2.005, rate);
    f.deliver (0.3);
    EXPECT_NEAR (f.ahead(), 1.705, 1.0e-4);

    f.push (0.021);
    auto afterShort = f.waitForRoom();
    ASSERT_TRUE (within (afterShort, 20 * stepMs) && afterShort.get()) << "1.726 s ahead with a segment queued";

    f.push (2.005);
    EXPECT_NEAR (f.ahead(), 3.731, 1.0e-4);
    auto atLimit = f.waitForRoom();
    EXPECT_FALSE (within (atLimit, 3 * stepMs)) << "the limit reached";
    f.deliver (0.3);
    ASSERT_TRUE (within (atLimit, 20 * stepMs) && atLimit.get()) << "3.431 s ahead once 0.3 s more were delivered";

    // The segment under way runs longer than listed: until the next one starts the account
    // counts less than is in hand, never more, and its input's end leaves what is queued.
    f.deliver (1.6);
    EXPECT_NEAR (f.ahead(), 1.831, 1.0e-4);
    f.queue.inputEnds (rate);
    EXPECT_NEAR (f.ahead(), 2.026, 1.0e-4);
}

// A stop wakes a fetching side that waits for room and a decoding side that waits for a
// segment; the account is withdrawn with the queue.
TEST (SegmentQueue, AStopEndsEitherWaitAndTheAccountGoesWithTheQueue)
{
    Fixture full, empty;
    full.push (2.0);
    full.push (2.0);
    auto fetching = full.waitForRoom();
    auto decoding = std::async (std::launch::async, [&] { return empty.queue.take().has_value(); });
    EXPECT_EQ (fetching.wait_for (std::chrono::milliseconds (300)), std::future_status::timeout);
    EXPECT_EQ (decoding.wait_for (std::chrono::milliseconds (1)), std::future_status::timeout);

    full.session.requestStop();
    empty.session.requestStop();
    ASSERT_EQ (fetching.wait_for (std::chrono::seconds (2)), std::future_status::ready);
    ASSERT_EQ (decoding.wait_for (std::chrono::seconds (2)), std::future_status::ready);
    EXPECT_FALSE (fetching.get());
    EXPECT_FALSE (decoding.get());

    StreamFacts facts;
    {
        DecoderSession session { nullptr };
        const SegmentQueue<int> queue { session, facts };
        EXPECT_TRUE (facts.audioAhead().has_value());
    }
    EXPECT_FALSE (facts.audioAhead().has_value());
}
