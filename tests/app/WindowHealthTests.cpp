// The health cases in the window: the real app under Xvfb given the four SOURCE arguments,
// each strip's mark (its dot and word) compared with the mark of a strip rendered in this
// process with the expected health, as the end-to-end tests compare names: states that share a
// colour (stalled, silent and reconnecting; connecting and ended) are told apart by their words.
// Screenshots are kept in the build tree (tests/app/window_health/).

#include "HealthCases.h"
#include "sources/SourceHealth.h"
#include "tests/support/AppScreen.h"
#include "tests/support/RunningApp.h"
#include "tests/support/TestSupport.h"
#include "tests/ui/UiTestHelpers.h"
#include "ui/MainGridComponent.h"
#include "ui/StripLayout.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

using namespace halvarin::test;

namespace
{
    const juce::File artefacts { HALVARIN_BINARY_DIR "/tests/app/window_health" };
    constexpr int sourceCount = 4;

    /** The marks a strip may show for one expectation: a reconnecting one with any attempt. */
    std::vector<SourceHealth> marksOf (HealthState state)
    {
        if (state != HealthState::Reconnecting)
            return { healthOf (state) };

        std::vector<SourceHealth> attempts;
        for (int attempt = 1; attempt <= 30; ++attempt)
            attempts.push_back (healthOf (state, attempt));
        return attempts;
    }

    /** Strips rendered in this process under the names the window gives them, one per strip and
        mark, kept. The name is cut short where the mark begins, so its end lies in the region. */
    class ReferenceMarks
    {
    public:
        explicit ReferenceMarks (const juce::StringArray& arguments)
        {
            // "--name NAME SOURCE" each: the window names a strip by its number and SOURCE.
            for (int i = 0; i < sourceCount; ++i)
                names.add ("Stream #" + juce::String (i + 1) + " " + arguments[3 * i + 2]);
        }

        /** Whether strip index of a screenshot shows one of the marks of these states. */
        bool shows (const juce::Image& shot, int index, std::initializer_list<HealthState> states)
        {
            const auto cell = cellOf (index, sourceCount);
            const auto mark = StripLayout::compute (cell.getWidth(), cell.getHeight(), {}).healthMark.getSmallestIntegerContainer();
            for (const auto state : states)
            {
                for (const auto& health : marksOf (state))
                {
                    const auto& expected = reference (index, health);
                    const auto region = markOnly (expected, mark, juce::Colour (health.getColourArgb()));
                    if (isSameMark (compareRegions (shot, region + cell.getPosition(), expected, region, MeterViewComponent::panelColour)))
                        return true;
                }
            }
            return false;
        }

    private:
        /** A short word in the window lands a few anti-aliased pixels (under one in ten) apart
            from its reference; another word, even of the same colour, differs in most of its ink. */
        static bool isSameMark (Difference d)     { return d.ink > 0 && d.differing <= d.ink / 10; }

        /** The box from the mark's dot rightwards: the name's end, cut short before it, stays out. */
        static juce::Rectangle<int> markOnly (const juce::Image& strip, juce::Rectangle<int> box, juce::Colour dot)
        {
            for (int x = box.getX(); x < box.getRight(); ++x)
                if (countNear (strip, { x, box.getY(), 1, box.getHeight() }, dot, 30) > 0)
                    return box.withLeft (x - 1);
            return box;
        }

        const juce::Image& reference (int index, const SourceHealth& health)
        {
            const auto key = juce::String (index) + " " + health.getDisplayText();
            auto found = references.find (key);
            if (found == references.end())
            {
                const auto cell = cellOf (index, sourceCount);
                found = references.emplace (key, referenceStrip (cell.getWidth(), cell.getHeight(),
                                                                 { .name = names[index], .stream = true, .health = health })).first;
            }
            return found->second;
        }

        juce::StringArray names;
        std::map<juce::String, juce::Image> references;
    };

    juce::Image validGrab (const RunningApp& app)
    {
        const auto image = app.grab();
        EXPECT_TRUE (image.isValid()) << "no screen grab";
        return image;
    }
}

TEST (WindowHealth, EachStripShowsItsSourcesHealth)
{
    HealthCases cases;
    ASSERT_TRUE (cases.isReady());
    artefacts.createDirectory();
    ReferenceMarks marks (cases.getArguments());

    RunningApp app ({ .executable = juce::File (HALVARIN_APP_BINARY), .arguments = cases.getArguments(),
                      .outputFile = artefacts.getChildFile ("app_output.txt"), .screenshotFolder = artefacts });
    ASSERT_TRUE (app.start()) << "no 900 x 650 Halvarin window appeared";

    using enum HealthState;
    EXPECT_TRUE (waitUntilShown (app, "health_1_live", [&] (const juce::Image& shot)
    {
        return marks.shows (shot, 0, { Live }) && marks.shows (shot, 2, { Live });
    }, 20000, 500)) << "the two live streams never showed live (see health_1_live.png)";

    // The held stream stalls; once its read gives up it reconnects, to a server that still
    // holds it, and a window polled twice a second may see either.
    cases.startMisbehaving();
    EXPECT_TRUE (waitUntilShown (app, "health_2_marks", [&] (const juce::Image& shot)
    {
        return marks.shows (shot, 0, { Stalled, Reconnecting }) && marks.shows (shot, 1, { Silent })
            && marks.shows (shot, 2, { Reconnecting }) && marks.shows (shot, 3, { Ended });
    }, 20000, 500)) << "see health_2_marks.png";

    // The comparison tells the marks that share a colour apart.
    {
        const auto shot = validGrab (app);
        EXPECT_FALSE (marks.shows (shot, 0, { Silent }));
        EXPECT_FALSE (marks.shows (shot, 1, { Stalled, Reconnecting }));
        EXPECT_FALSE (marks.shows (shot, 2, { Stalled, Silent }));
        EXPECT_FALSE (marks.shows (shot, 3, { Connecting, Idle }));
    }

    // The returning stream is live again.
    cases.bringBackTheReturningServer();
    EXPECT_TRUE (waitUntilShown (app, "health_3_back", [&] (const juce::Image& shot)
    {
        return marks.shows (shot, 0, { Stalled, Reconnecting }) && marks.shows (shot, 1, { Silent })
            && marks.shows (shot, 2, { Live }) && marks.shows (shot, 3, { Ended });
    }, 40000, 500)) << "see health_3_back.png";
    EXPECT_FALSE (marks.shows (validGrab (app), 0, { Live }));

    EXPECT_EQ (app.close(), 0);
}
