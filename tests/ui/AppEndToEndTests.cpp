// The real application under Xvfb, measuring a real ALSA capture device (the test's default
// input), driven by synthetic mouse clicks and checked on screenshots of the whole screen.
//
// How text is checked without OCR: the same strip code renders, in this process, a reference
// strip of the expected size with the expected name and readings; the screenshot's pixels in
// the header and in the readout value boxes must match that reference's pixels (the app uses
// the same software renderer, fonts and integer positions). A reference with a nearby value
// (-22.9 instead of -23.0, "#2" instead of "#1") must not match, so the comparison is known to
// tell such texts apart. Positions are checked by the same comparison at the expected place.
//
// Screenshots are kept in the build tree, under tests/ui/artefacts.

#include "UiTestHelpers.h"
#include "tests/support/AlsaTestDevice.h"
#include "tests/support/AppScreen.h"
#include "tests/support/RunningApp.h"
#include "tests/support/TestSupport.h"
#include "ui/MainGridComponent.h"
#include "ui/StripLayout.h"

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <map>
#include <iostream>
#include <unistd.h>

using namespace halvarin::test;
using Rect = juce::Rectangle<int>;

namespace
{
    const juce::File artefacts = juce::File (HALVARIN_BINARY_DIR).getChildFile ("tests/ui/artefacts");

    /** Where a strip draws its name, in whichever layout its size gives it. */
    Rect headerRegion (Rect strip)
    {
        return StripLayout::compute (strip.getWidth(), strip.getHeight(), {}).nameText.getSmallestIntegerContainer();
    }

    /** How far a screenshot is from a strip at this place with this name and, for the given rows, these readouts. */
    Difference compareStrip (const juce::Image& shot, Rect strip, const juce::Image& reference, const std::vector<int>& readoutRows)
    {
        const auto panel = MeterViewComponent::panelColour;
        const auto header = headerRegion (strip);
        auto d = compareRegions (shot, header + strip.getPosition(), reference, header, panel);

        const StripGeometry geometry (reference.getBounds().toFloat());
        for (const auto row : readoutRows)
        {
            const auto box = geometry.readoutValueBox (row);
            d.add (compareRegions (shot, box + strip.getPosition(), reference, box, panel));
        }
        return d;
    }

    bool showsStrips (const juce::Image& shot, int count, const juce::String& defaultName, juce::Point<int> window = defaultWindow)
    {
        for (int i = 0; i < count; ++i)
        {
            const auto cell = cellOf (i, count, window);
            const auto reference = referenceStrip (cell.getWidth(), cell.getHeight(), { defaultName + " #" + juce::String (i + 1), -23.0 });
            if (! compareStrip (shot, cell, reference, {}).isSame())
                return false;
        }
        return true;
    }

    /** Waits until every strip reads the device's level in its momentary readout: -23.0, give
        or take 0.3 LU, as the sources opened on one device take turns to read its tone (the
        seams of the pieces each one gets read a tenth or two high). */
    void expectEveryStripMeasured (const RunningApp& app, int count, const juce::String& defaultName,
                                   juce::Point<int> window = defaultWindow)
    {
        std::map<juce::String, juce::Image> references;
        const auto reference = [&] (Rect cell, const juce::String& name, double level) -> const juce::Image&
        {
            const auto key = name + " " + juce::String (level, 1);
            auto found = references.find (key);
            if (found == references.end())
                found = references.emplace (key, referenceStrip (cell.getWidth(), cell.getHeight(), { name, level })).first;
            return found->second;
        };

        juce::StringArray unmeasured;
        const auto everyStripMeasured = [&] (const juce::Image& shot)
        {
            unmeasured.clear();
            for (int i = 0; i < count; ++i)
            {
                const auto cell = cellOf (i, count, window);
                const auto name = defaultName + " #" + juce::String (i + 1);
                bool reads = false;
                for (const auto level : { -23.0, -22.9, -22.8, -22.7, -23.1, -23.2, -23.3 })
                    reads = reads || compareStrip (shot, cell, reference (cell, name, level), { 0 }).isSame();
                if (! reads)
                    unmeasured.add (juce::String (i + 1));
            }
            return unmeasured.isEmpty();
        };

        bool grabbed = false;
        EXPECT_TRUE (waitUntil ([&] { const auto shot = app.grab(); grabbed = grabbed || shot.isValid();
                                      return shot.isValid() && everyStripMeasured (shot); }, 15000, 500))
            << "strips " << unmeasured.joinIntoString (", ") << " of " << count << " do not read -23.0 +/- 0.3";
        EXPECT_TRUE (grabbed) << "no screen grab";
    }

    bool isEmptyGridArea (const juce::Image& shot, Rect area)
    {
        for (int y = area.getY(); y < area.getBottom(); y += 3)
            for (int x = area.getX(); x < area.getRight(); x += 3)
                if (shot.getPixelAt (x, y) != MainGridComponent::gridBackgroundColour)
                    return false;
        return true;
    }

    const juce::Point<int> addButtonCentre { 21, 631 }, removeButtonCentre { 54, 631 }, resetButtonCentre { 105, 631 };

    bool isGridFull (int count)
    {
        const auto shape = MainGridComponent::calculateGrid (count);
        return shape.columns * shape.rows == count;
    }

    /** Whether a screenshot shows exactly count strips: the last one at its place under its name,
        and nothing in the cell after it. */
    bool showsCount (const juce::Image& shot, int count, const juce::String& defaultName)
    {
        const auto last = cellOf (count - 1, count);
        const auto reference = referenceStrip (last.getWidth(), last.getHeight(), { defaultName + " #" + juce::String (count), -23.0 });
        return compareStrip (shot, last, reference, {}).isSame()
            && (isGridFull (count) || isEmptyGridArea (shot, cellOf (count, count)));
    }

    /** Presses "+" or "−" until the window shows target strips, one press at a time, each waited
        for; a press the bare X server lost (the count did not move) is made again. */
    bool stepTo (const RunningApp& app, int& count, int target, const juce::String& defaultName)
    {
        while (count != target)
        {
            const int next = count + (target > count ? 1 : -1);
            bool moved = false;

            // A press is made again only when the window still shows the old count long after it:
            // a step with many device sources can take tens of seconds on a loaded machine, and
            // pressing again too early would step twice.
            for (int attempt = 0; attempt < 3 && ! moved; ++attempt)
            {
                app.click (next > count ? addButtonCentre : removeButtonCentre);
                moved = waitUntil ([&] { const auto image = app.grab(); return image.isValid() && showsCount (image, next, defaultName); },
                                 120000, 200);

                if (! moved && ! showsCount (app.grab(), count, defaultName))
                    break;
            }

            if (! moved)
            {
                app.screenshot ("e2e_stuck_after_" + juce::String (count) + "_strips");
                return false;
            }
            count = next;
        }
        return true;
    }

#ifdef HALVARIN_PLAIN_BUILD
    constexpr bool plainBuild = true;
#else
    constexpr bool plainBuild = false;
#endif
}

TEST (AppEndToEnd, MeasuresTheDefaultInputAndFollowsTheButtons)
{
    artefacts.createDirectory();
    const auto appOutput = artefacts.getChildFile ("e2e_app_output.txt");
    appOutput.deleteFile();

    // A short name, so that even the narrow strips of sixteen show it whole with its number.
    AlsaTestDevice devices ({ { "HV In", -23.0 } }, 0);
    const auto defaultName = devices.getDefaultName();
    ASSERT_TRUE (defaultName.isNotEmpty());

    RunningApp app ({ .executable = juce::File (HALVARIN_APP_BINARY), .outputFile = appOutput, .screenshotFolder = artefacts });
    ASSERT_TRUE (app.start()) << "no 900 x 650 Halvarin window appeared";

    const auto log = [started = juce::Time::getMillisecondCounter()] (const char* what)
    {
        std::cout << "[" << (juce::Time::getMillisecondCounter() - started) / 1000.0 << " s] " << what << std::endl;
    };
    log ("window up");

    // One strip named after the device, reading -23.0 in M and S once the 3 s short-term window
    // is full. (The integrated value drifts from -23.0 by the test device's hiccups while the app
    // opens the same device for its device scan; RESET is pressed to start afresh anyway.)
    const Rect one = cellOf (0, 1);
    EXPECT_EQ (one, Rect (7, 51, 886, 554));

    const auto expected = referenceStrip (one.getWidth(), one.getHeight(), { defaultName + " #1", -23.0 });
    const std::vector<int> mSI { 0, 2 };
    Difference d;
    const auto showsOneStrip = [&] (const juce::Image& image)
    {
        d = compareStrip (image, one, expected, mSI);
        return d.isSame();
    };

    // RESET once the device is measured; M and S then read -23.0 again as their windows refill.
    waitUntil ([&] { return showsOneStrip (app.grab()); }, 20000, 200);
    app.click (resetButtonCentre);
    EXPECT_TRUE (waitUntilShown (app, "e2e_1_one_strip", showsOneStrip, 20000))
        << d.differing << " of " << d.ink << " pixels differ from \"" << defaultName
        << " #1\" reading -23.0 in M and S (see e2e_1_one_strip.png)";
    log ("one strip checked");

    // The comparison does tell a neighbouring value or name apart.
    const auto shot = app.screenshot ("e2e_1_one_strip");
    ASSERT_TRUE (shot.isValid());
    EXPECT_FALSE (compareStrip (shot, one, referenceStrip (one.getWidth(), one.getHeight(), { defaultName + " #1", -22.9 }), mSI).isSame());
    EXPECT_FALSE (compareStrip (shot, one, referenceStrip (one.getWidth(), one.getHeight(), { defaultName + " #2", -23.0 }), {}).isSame());

    // "+" three times: four strips, 2 x 2.
    int count = 1;
    ASSERT_TRUE (stepTo (app, count, 4, defaultName)) << "stuck at " << count << " strips";
    EXPECT_EQ (cellOf (3, 4), Rect (453, 331, 440, 274));
    EXPECT_TRUE (waitUntilShown (app, "e2e_2_four_strips", [&] (const juce::Image& image) { return showsStrips (image, 4, defaultName); }, 60000))
        << "see e2e_2_four_strips.png";
    log ("four strips checked");

    // "−" once: three strips, the fourth cell empty.
    ASSERT_TRUE (stepTo (app, count, 3, defaultName)) << "stuck at " << count << " strips";
    EXPECT_TRUE (waitUntilShown (app, "e2e_3_three_strips", [&] (const juce::Image& image)
    {
        return showsStrips (image, 3, defaultName) && isEmptyGridArea (image, cellOf (3, 4).expanded (3));
    }, 30000)) << "see e2e_3_three_strips.png";
    log ("three strips checked");

    // Nine: the compact strips, each under its own name. (The sanitizer builds go straight to
    // sixteen: so many device sources there are slow to start.)
    if (plainBuild)
    {
        ASSERT_TRUE (stepTo (app, count, 9, defaultName)) << "stuck at " << count << " strips";
        EXPECT_TRUE (waitUntilShown (app, "e2e_4_nine_strips", [&] (const juce::Image& image) { return showsStrips (image, 9, defaultName); }, 30000))
            << "see e2e_4_nine_strips.png";
        log ("nine strips checked");
    }

    // Sixteen device sources: every click is handled, and with all sixteen running the window
    // still answers the next click within the wait below.
    ASSERT_TRUE (stepTo (app, count, 16, defaultName)) << "stuck at " << count << " strips";
    EXPECT_TRUE (waitUntilShown (app, "e2e_5_sixteen_strips", [&] (const juce::Image& image) { return showsStrips (image, 16, defaultName); }, 60000))
        << "see e2e_5_sixteen_strips.png";
    log ("sixteen strips checked");

    // Every one of them is measured and shown at the device's level.
    expectEveryStripMeasured (app, 16, defaultName);

    ASSERT_TRUE (stepTo (app, count, 15, defaultName)) << "stuck at " << count << " strips";
    EXPECT_TRUE (waitUntilShown (app, "e2e_6_fifteen_strips", [&] (const juce::Image& image)
    {
        return showsStrips (image, 15, defaultName) && isEmptyGridArea (image, cellOf (15, 16));
    }, 30000)) << "see e2e_6_fifteen_strips.png";
    log ("fifteen strips checked");

    if (plainBuild)
    {
        // Twenty-five, the smallest strips of the default window, all measured.
        ASSERT_TRUE (stepTo (app, count, 25, defaultName)) << "stuck at " << count << " strips";
        EXPECT_TRUE (waitUntilShown (app, "e2e_7_twenty_five_strips", [&] (const juce::Image& image) { return showsStrips (image, 25, defaultName); }, 60000))
            << "see e2e_7_twenty_five_strips.png";
        expectEveryStripMeasured (app, 25, defaultName);
        log ("twenty-five strips checked");

        // Back to sixteen in a 1600 x 1000 window: the full layout again, each strip its own.
        ASSERT_TRUE (stepTo (app, count, 16, defaultName)) << "stuck at " << count << " strips";
        ASSERT_TRUE (app.resizeTo (1600, 1000)) << "the window did not take 1600 x 1000";
        const juce::Point<int> large { 1600, 1000 };
        EXPECT_TRUE (waitUntilShown (app, "e2e_8_sixteen_strips_1600x1000",
                                     [&] (const juce::Image& image) { return showsStrips (image, 16, defaultName, large); }, 30000))
            << "see e2e_8_sixteen_strips_1600x1000.png";
        expectEveryStripMeasured (app, 16, defaultName, large);
        log ("sixteen strips in 1600 x 1000 checked");
    }

    // The close button's request ends the program cleanly, sources and all.
    EXPECT_EQ (app.close(), 0) << appOutput.loadFileAsString();
    log ("closed");
}
