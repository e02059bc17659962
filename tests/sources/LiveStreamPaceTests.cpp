// A live stream at real-time pace through the whole road: served from 127.0.0.1 in segments,
// decoded by the real decoder into a registry's source, measured by the registry's clock.

#include "sources/SourceRegistry.h"
#include "tests/support/LocalHttpServer.h"
#include "tests/support/MediaMaker.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <vector>

using namespace halvarin::test;

namespace
{
    double nowSeconds()   { return juce::Time::getMillisecondCounterHiRes() / 1000.0; }

    /** Runs the message loop until a moment of the millisecond counter. */
    void dispatchUntilTime (double seconds)
    {
        for (auto left = seconds - nowSeconds(); left > 0.0; left = seconds - nowSeconds())
            juce::MessageManager::getInstance()->runDispatchLoopUntil (juce::jlimit (1, 5, (int) (left * 1000.0)));
    }
}

// Segments of 2 s arrive a segment at a time; once measuring has begun, the measured seconds
// (what /metrics and the strip show) read ten times a second advance by 0.1 s every time, not
// by a segment at once and then nothing.
TEST (LiveStreamPace, SegmentsOfALiveStreamAreMeasuredEvenly)
{
    TempDir dir ("halvarin_live_pace");
    LocalHttpServer server (dir.getFile());
    LiveHls live (server, -23.0);
    ASSERT_TRUE (live.isReady());

    SourceRegistry registry;
    const int index = registry.addStreamSource (live.url ("pace"));
    ASSERT_EQ (index, 0);
    ASSERT_TRUE (dispatchUntil ([&] { return registry.getMeasuredSeconds (index) > 0.0; }, 15000));

    // Six segments' worth, sampled on a fixed grid so that a late look does not skew the next.
    // A look the machine made late by more than a little is left out with its neighbours: the
    // step then spans another length of time, and it says nothing of the clock.
    constexpr double period = 0.1, offGrid = 0.02;
    constexpr int samples = 120;
    const auto start = nowSeconds();
    std::vector<double> measured, at;
    std::vector<bool> onGrid;
    for (int i = 0; i <= samples; ++i)
    {
        const auto due = start + i * period;
        dispatchUntilTime (due);
        at.push_back (nowSeconds());
        measured.push_back (registry.getMeasuredSeconds (index));
        onGrid.push_back (at.back() - due <= offGrid);
    }

    int judged = 0, uneven = 0;
    for (size_t i = 1; i < measured.size(); ++i)
    {
        if (! onGrid[i] || ! onGrid[i - 1])
            continue;

        ++judged;
        const auto step = measured[i] - measured[i - 1];
        if (std::abs (step - period) > 0.05)
        {
            ++uneven;
            ADD_FAILURE() << "at " << at[i] - start << " s the measured seconds moved by " << step << " s in "
                          << at[i] - at[i - 1] << " s";
        }
    }
    EXPECT_EQ (uneven, 0);
    EXPECT_GE (judged, samples * 3 / 4) << "the machine was too busy to look on time";

    // Real-time pace over the whole run, give or take a pass at either end.
    EXPECT_NEAR (measured.back() - measured.front(), at.back() - at.front(), 0.08);
    EXPECT_EQ (registry.getSource (index)->getAnalyzer().getDroppedFrameCount(), 0u);
}
