// The health cases in the window: the real app under Xvfb given the four SOURCE arguments,
// each strip's mark read by its colour in the header's right end. Screenshots are kept in the
// build tree (tests/app/window_health/).

#include "HealthCases.h"
#include "sources/SourceHealth.h"
#include "tests/support/RunningApp.h"
#include "tests/support/TestSupport.h"
#include "tests/ui/UiTestHelpers.h"
#include "ui/MainGridComponent.h"

#include <gtest/gtest.h>

#include <functional>

using namespace halvarin::test;

namespace
{
    const juce::File artefacts { HALVARIN_BINARY_DIR "/tests/app/window_health" };
    constexpr int sourceCount = 4;
    constexpr int markTolerance = 30;
    constexpr int markPixels = 12;       // a mark's dot and word cover far more

    juce::Colour markColour (HealthState state)
    {
        return juce::Colour (SourceHealth { state }.getColourArgb());
    }

    /** The right half of a strip's top, where its mark is drawn; found from the grid's placing
        of the strip rather than the mark's exact pixels, so a moved mark is still found. */
    juce::Rectangle<int> markRegion (int index, juce::Rectangle<int> window)
    {
        const auto strip = MainGridComponent::stripBounds (window, index, sourceCount);
        return strip.withTrimmedLeft (strip.getWidth() / 2).withHeight (36);
    }

    /** Whether every strip shows its expected mark colour. */
    bool showsMarks (const juce::Image& shot, const std::array<HealthState, sourceCount>& expected)
    {
        for (int i = 0; i < sourceCount; ++i)
            if (countNear (shot, markRegion (i, shot.getBounds()), markColour (expected[(size_t) i]), markTolerance) < markPixels)
                return false;
        return true;
    }

    bool waitUntilShown (const RunningApp& app, const juce::String& name, const std::function<bool (const juce::Image&)>& shows, int timeoutMs)
    {
        waitUntil ([&] { const auto image = app.grab(); return image.isValid() && shows (image); }, timeoutMs, 500);
        const auto shot = app.screenshot (name);
        return shot.isValid() && shows (shot);
    }
}

TEST (WindowHealth, EachStripShowsItsSourcesHealth)
{
    HealthCases cases;
    ASSERT_TRUE (cases.isReady());
    artefacts.createDirectory();

    RunningApp app ({ .executable = juce::File (HALVARIN_APP_BINARY), .arguments = cases.getArguments(),
                      .outputFile = artefacts.getChildFile ("app_output.txt"), .screenshotFolder = artefacts });
    ASSERT_TRUE (app.start()) << "no 900 x 650 Halvarin window appeared";

    using enum HealthState;
    EXPECT_TRUE (waitUntilShown (app, "health_1_live", [] (const juce::Image& shot)
    {
        return countNear (shot, markRegion (0, shot.getBounds()), markColour (Live), markTolerance) >= markPixels
            && countNear (shot, markRegion (2, shot.getBounds()), markColour (Live), markTolerance) >= markPixels;
    }, 20000)) << "the two live streams never showed live (see health_1_live.png)";

    // Stalled, silent and reconnecting share the warning colour; ended is grey.
    cases.startMisbehaving();
    EXPECT_TRUE (waitUntilShown (app, "health_2_marks", [] (const juce::Image& shot)
    {
        return showsMarks (shot, { Stalled, Silent, Reconnecting, Ended });
    }, 20000)) << "see health_2_marks.png";

    // The returning stream is live again; the warning mark is not merely any colour.
    cases.bringBackTheReturningServer();
    EXPECT_TRUE (waitUntilShown (app, "health_3_back", [] (const juce::Image& shot)
    {
        return showsMarks (shot, { Stalled, Silent, Live, Ended });
    }, 40000)) << "see health_3_back.png";
    EXPECT_FALSE (showsMarks (app.grab(), { Live, Silent, Live, Ended }));

    EXPECT_EQ (app.close(), 0);
}
