// The strip draws what stays still into cached pictures and the history's curves into another:
// a change to anything they show must reach the screen on the next paint, at any pixel scale,
// and a tick repaints only what readings move.

#include "UiTestHelpers.h"
#include "tests/support/TestSupport.h"
#include "ui/MainGridComponent.h"

#include <gtest/gtest.h>

#include <functional>

using halvarin::test::differingPixels;
using halvarin::test::healthOf;
using halvarin::test::publish;
using Readings = LoudnessAnalyzer::Readings;

namespace
{
    Readings readingsAt (int tick)
    {
        Readings r { .momentaryLufs = -30.0 + 0.3 * (double) (tick % 70),
                     .shortTermLufs = tick % 60 < 30 ? -20.0 : -10.0,
                     .integratedLufs = -16.0,
                     .loudnessRange = 5.0,
                     .truePeakDb = -1.5,
                     .maxMomentaryLufs = -9.0,
                     .maxShortTermLufs = -10.0,
                     .peakLeftDb = -30.0 + 0.4 * (double) (tick % 50),
                     .peakRightDb = -12.0 };
        for (size_t c = 0; c < r.channelPeakDb.size(); ++c)
            r.channelPeakDb[c] = -4.0 - 6.0 * (double) c;
        return r;
    }

    /** A strip with a history that crosses -14, fed one tick at a time. */
    struct FedStrip
    {
        explicit FedStrip (juce::Point<int> size)
        {
            strip.setSourceName ("Studio Mic #1");
            strip.setSize (size.x, size.y);
            strip.setAnalyzer (&analyzer);
            feed (600);
            strip.setHealth (healthOf (HealthState::Live));
        }

        void feed (int ticks)
        {
            for (int i = 0; i < ticks; ++i)
            {
                publish (analyzer, readingsAt (fed++));
                strip.refreshFromAnalyzer();
            }
        }

        /** The strip over the grid's background, as a window at this pixel scale shows it. */
        juce::Image paint (float scale = 1.0f)
        {
            juce::Image image (juce::Image::RGB, juce::roundToInt ((float) strip.getWidth() * scale),
                               juce::roundToInt ((float) strip.getHeight() * scale), false);
            juce::Graphics g (image);
            g.addTransform (juce::AffineTransform::scale (scale));
            g.fillAll (MainGridComponent::gridBackgroundColour);
            strip.paintEntireComponent (g, true);
            return image;
        }

        int fed = 0;
        LoudnessAnalyzer analyzer;
        MeterViewComponent strip;
    };

    /** The record of where repaints were asked for. */
    struct RepaintAreas final : juce::CachedComponentImage
    {
        juce::RectangleList<int> areas;
        bool whole = false;
        void paint (juce::Graphics&) override {}
        bool invalidateAll() override                              { whole = true; return false; }
        bool invalidate (const juce::Rectangle<int>& area) override  { areas.add (area); return false; }
        void releaseResources() override {}
    };
}

// Each change is made once to a strip that was painted before it and once to one that was not:
// the two must then paint alike, and unlike the picture before the change, which proves the
// change shows at all.
TEST (MeterViewPictures, APaintAfterAChangeShowsItAsAStripThatNeverPaintedBefore)
{
    struct Change
    {
        const char* name;
        std::function<void (FedStrip&)> make;
        float scaleAfter = 1.0f;
    };
    const auto streaming14 = LoudnessTargets::fromPreset (LoudnessTargets::presets[6]);

    const Change changes[] = {
        { "a larger size", [] (FedStrip& s) { s.strip.setSize (886, 554); } },
        { "a size that turns the layout compact", [] (FedStrip& s) { s.strip.setSize (217, 134); } },
        { "another name", [] (FedStrip& s) { s.strip.setSourceName ("Line In #4"); } },
        { "a target given", [&] (FedStrip& s) { s.strip.setTarget (streaming14); } },
        { "a target chosen in the strip", [] (FedStrip& s)
          {
              auto& choice = halvarin::test::findChild<juce::ComboBox> (s.strip, MeterViewComponent::targetChoiceId);
              choice.setSelectedItemIndex (7, juce::sendNotificationSync);
          } },
        { "another health", [] (FedStrip& s) { s.strip.setHealth (healthOf (HealthState::Reconnecting, 3)); } },
        { "a health that veils the readings", [] (FedStrip& s) { s.strip.setHealth (healthOf (HealthState::Stalled)); } },
        { "six channels", [] (FedStrip& s) { s.strip.setChannelCount (6); } },
        { "a stream", [] (FedStrip& s) { s.strip.setSourceType (true); } },
        { "no analyzer", [] (FedStrip& s) { s.strip.setAnalyzer (nullptr); } },
        { "the history reset", [] (FedStrip& s) { s.strip.resetLocalHistory(); } },
        { "new history samples", [] (FedStrip& s) { s.feed (9); } },
        { "readings moved between samples", [] (FedStrip& s) { s.feed (1); } },
        { "a pixel scale of 2", [] (FedStrip&) {}, 2.0f },
        { "a pixel scale of 1.5", [] (FedStrip&) {}, 1.5f },
    };

    for (const auto& change : changes)
    {
        SCOPED_TRACE (change.name);
        FedStrip painted ({ 440, 274 }), fresh ({ 440, 274 });

        const auto before = painted.paint();
        change.make (painted);
        change.make (fresh);

        const auto after = painted.paint (change.scaleAfter);
        EXPECT_EQ (differingPixels (after, fresh.paint (change.scaleAfter)), 0);
        EXPECT_GT (differingPixels (after, change.scaleAfter == 1.0f ? before : painted.paint()), 0) << "the change does not show";
    }
}

// Back at the scale it left, the strip paints as it did: its pictures follow the scale both ways.
TEST (MeterViewPictures, ReturningToAPixelScalePaintsAsBefore)
{
    FedStrip strip ({ 440, 274 });
    const auto first = strip.paint();
    strip.paint (2.0f);
    EXPECT_EQ (differingPixels (strip.paint(), first), 0);
}

// A tick whose readings moved repaints the bars, readouts and history, and nothing of the
// header or the controls, which do not change with readings.
TEST (MeterViewPictures, ATickRepaintsWhatReadingsMoveAndNotTheControls)
{
    for (const auto size : { juce::Point<int> { 440, 274 }, juce::Point<int> { 217, 134 } })
    {
        SCOPED_TRACE (size.toString());
        FedStrip s (size);
        s.strip.setVisible (true);
        auto* areas = new RepaintAreas();
        s.strip.setCachedComponentImage (areas);
        areas->whole = false;   // attaching it repainted the strip
        s.feed (2);

        ASSERT_FALSE (areas->areas.isEmpty());
        EXPECT_FALSE (areas->whole);
        const auto layout = s.strip.getLayout();
        for (const auto moving : { layout.channelBars[0].bar, layout.channelBars[1].bar, layout.momentaryBar, layout.shortTermBar,
                                   layout.history, layout.readouts[0].value })
            if (! moving.isEmpty())
                EXPECT_TRUE (areas->areas.containsRectangle (moving.getSmallestIntegerContainer())) << moving.toString();

        for (auto* control : s.strip.getChildren())
            if (control->isVisible())
                EXPECT_FALSE (areas->areas.intersects (control->getBounds())) << control->getComponentID();
        EXPECT_FALSE (areas->areas.intersects (layout.header.getSmallestIntegerContainer()));
    }
}

// What a tick no longer repaints is repainted by the setter that changes it.
TEST (MeterViewPictures, ANewNameOrKindRepaintsWhatATickDoesNot)
{
    struct Case { const char* name; std::function<void (MeterViewComponent&)> change; std::function<juce::Rectangle<float> (const StripLayout&)> shows; };
    const Case cases[] = {
        { "a new name", [] (MeterViewComponent& s) { s.setSourceName ("Stream #2 resolving..."); }, [] (const StripLayout& l) { return l.nameText; } },
        { "a stream", [] (MeterViewComponent& s) { s.setSourceType (true); }, [] (const StripLayout& l) { return l.content; } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        FedStrip s ({ 440, 274 });
        s.strip.setVisible (true);
        auto* areas = new RepaintAreas();
        s.strip.setCachedComponentImage (areas);
        areas->whole = false;

        c.change (s.strip);
        EXPECT_TRUE (areas->whole || areas->areas.containsRectangle (c.shows (s.strip.getLayout()).getSmallestIntegerContainer()));
    }
}
