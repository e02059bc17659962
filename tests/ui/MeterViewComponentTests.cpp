#include "UiTestHelpers.h"
#include "tests/support/TestSupport.h"
#include "ui/MainGridComponent.h"
#include "ui/StripLayout.h"

#include <gtest/gtest.h>

#include <optional>
#include <tuple>
#include <vector>

using halvarin::test::boundsIn;
using halvarin::test::click;
using halvarin::test::colourNear;
using halvarin::test::controlsOf;
using halvarin::test::countNear;
using halvarin::test::healthOf;
using halvarin::test::publish;
using halvarin::test::renderComponent;
using halvarin::test::StripGeometry;
using Readings = LoudnessAnalyzer::Readings;

namespace
{
    const juce::Colour red { 0xffff4444 };
    const juce::Colour green { 0xff44dd44 };
    const juce::Colour darkGreen { 0xff22aa66 };
    const juce::Colour well { 0xff0a0a1a };

    /** Counts every repaint request that reaches the strip. */
    struct RepaintProbe final : juce::CachedComponentImage
    {
        int requests = 0;
        void paint (juce::Graphics&) override {}
        bool invalidateAll() override                            { ++requests; return false; }
        bool invalidate (const juce::Rectangle<int>&) override   { ++requests; return false; }
        void releaseResources() override {}
    };

    struct CallbackLog
    {
        std::vector<std::pair<int, bool>> types;
        std::vector<std::pair<int, juce::String>> devices, urls;

        void attach (MeterViewComponent& strip)
        {
            strip.onSourceTypeChanged = [this] (int i, bool s) { types.emplace_back (i, s); };
            strip.onDeviceChanged = [this] (int i, const juce::String& d) { devices.emplace_back (i, d); };
            strip.onStreamUrlChanged = [this] (int i, const juce::String& u) { urls.emplace_back (i, u); };
        }
    };

    void tick (MeterViewComponent& strip, int times)
    {
        for (int i = 0; i < times; ++i)
            strip.refreshFromAnalyzer();
    }

    /** A strip of the given size showing one tick's worth of chosen readings. */
    struct ShownStrip
    {
        ShownStrip (int w, int h, const Readings& r)
        {
            strip.setSize (w, h);
            strip.setAnalyzer (&analyzer);
            publish (analyzer, r);
            strip.refreshFromAnalyzer();
        }

        LoudnessAnalyzer analyzer;
        MeterViewComponent strip;
    };
}

//==============================================================================
TEST (MeterViewControls, NewStripIsInDeviceModeWithAnEmptyList)
{
    MeterViewComponent strip;
    const auto c = controlsOf (strip);
    strip.setSize (300, 200);

    EXPECT_EQ (c.sourceType.getText(), "Device");
    EXPECT_EQ (strip.getSourceName(), "Source");
    EXPECT_TRUE (c.device.isVisible());
    EXPECT_EQ (c.device.getNumItems(), 0);
    EXPECT_EQ (c.device.getTextWhenNothingSelected(), "No devices");
    EXPECT_FALSE (c.url.isVisible());
    EXPECT_FALSE (c.connect.isVisible());
    EXPECT_EQ (c.connect.getButtonText(), "GO");
    EXPECT_EQ (strip.getCurrentSampleRate(), 48000.0);
}

TEST (MeterViewControls, LayoutAt300x200InBothModes)
{
    MeterViewComponent strip;
    const auto c = controlsOf (strip);
    strip.setSize (300, 200);

    EXPECT_EQ (boundsIn (strip, c.sourceType), juce::Rectangle<int> (10, 28, 80, 24));
    EXPECT_EQ (boundsIn (strip, c.sampleRate), juce::Rectangle<int> (240, 28, 50, 24));
    EXPECT_EQ (boundsIn (strip, c.channelConfig), juce::Rectangle<int> (190, 28, 50, 24));
    EXPECT_EQ (boundsIn (strip, c.device), juce::Rectangle<int> (94, 28, 94, 24));

    strip.setSourceType (true);
    strip.resized();
    EXPECT_EQ (boundsIn (strip, c.connect), juce::Rectangle<int> (152, 28, 36, 24));
    EXPECT_EQ (boundsIn (strip, c.url), juce::Rectangle<int> (94, 28, 56, 24));
    EXPECT_EQ (boundsIn (strip, c.device), juce::Rectangle<int> (94, 28, 94, 24)) << "hidden controls keep their bounds";

    // Tiny strips squeeze to nothing instead of going negative: in the layout (a component's
    // own bounds would hide it, JUCE clamps them), and what is shown stays in the strip.
    strip.setSize (20, 10);
    const auto layout = strip.getLayout();
    for (const auto& [name, box] : { std::pair { "picker", layout.sourcePicker }, std::pair { "type", layout.sourceTypeCombo },
                                     std::pair { "device", layout.deviceCombo }, std::pair { "url", layout.urlEditor },
                                     std::pair { "go", layout.connectButton }, std::pair { "channels", layout.channelConfigLabel },
                                     std::pair { "rate", layout.sampleRateLabel } })
    {
        EXPECT_GE (box.getWidth(), 0) << name;
        EXPECT_GE (box.getHeight(), 0) << name;
    }
    const juce::Component* controls[] = { &c.sourceType, &c.device, &c.url, &c.connect, &c.channelConfig, &c.sampleRate };
    for (const auto* control : controls)
        EXPECT_TRUE (! control->isVisible() || control->getBounds().isEmpty() || strip.getLocalBounds().contains (control->getBounds()))
            << control->getComponentID() << " at " << control->getBounds().toString();
}

TEST (MeterViewControls, ChannelCountThatNeedsTheCompactLayoutMovesTheControls)
{
    // Six strips of 900 x 650: room for a stereo pair in the full layout, not for six bars.
    MeterViewComponent strip;
    const auto c = controlsOf (strip);
    strip.setSize (291, 274);
    ASSERT_FALSE (strip.getLayout().compact);
    EXPECT_EQ (boundsIn (strip, c.sourceType), juce::Rectangle<int> (10, 28, 80, 24));

    strip.setChannelCount (6);
    const auto compact = strip.getLayout();
    ASSERT_TRUE (compact.compact);
    EXPECT_EQ (compact.numChannelBars, 6);
    EXPECT_EQ (boundsIn (strip, c.sourceType), compact.sourceTypeCombo);
    EXPECT_EQ (boundsIn (strip, c.device), compact.deviceCombo);
    EXPECT_NE (compact.sourceTypeCombo, juce::Rectangle<int> (10, 28, 80, 24));

    strip.setChannelCount (2);
    EXPECT_EQ (boundsIn (strip, c.sourceType), juce::Rectangle<int> (10, 28, 80, 24));
}

TEST (MeterViewControls, UserSwitchingToStreamLaysOutAndReportsOnce)
{
    MeterViewComponent strip;
    const auto c = controlsOf (strip);
    strip.sourceIndex = 3;
    strip.setSize (300, 200);
    CallbackLog log;
    log.attach (strip);

    c.sourceType.setSelectedId (2, juce::sendNotificationSync);

    EXPECT_TRUE (strip.isStreamMode());
    EXPECT_FALSE (c.device.isVisible());
    EXPECT_TRUE (c.url.isVisible());
    EXPECT_TRUE (c.connect.isVisible());
    EXPECT_EQ (boundsIn (strip, c.connect), juce::Rectangle<int> (152, 28, 36, 24));
    ASSERT_EQ (log.types.size(), 1u);
    EXPECT_EQ (log.types[0], std::make_pair (3, true));

    // The same choice again (however it arrives) reports nothing: also when the box reports a
    // change back to the mode the strip is already in.
    c.sourceType.setSelectedId (2, juce::sendNotificationSync);
    c.sourceType.setSelectedId (1, juce::dontSendNotification);
    c.sourceType.setSelectedId (2, juce::sendNotificationSync);
    EXPECT_EQ (log.types.size(), 1u);

    c.sourceType.setSelectedId (1, juce::sendNotificationSync);
    ASSERT_EQ (log.types.size(), 2u);
    EXPECT_EQ (log.types[1], std::make_pair (3, false));
    EXPECT_TRUE (c.device.isVisible());
    EXPECT_FALSE (c.url.isVisible());
}

TEST (MeterViewControls, SettersNeverNotify)
{
    MeterViewComponent strip;
    const auto c = controlsOf (strip);
    strip.setSize (300, 200);
    CallbackLog log;
    log.attach (strip);

    strip.setSourceType (true);
    EXPECT_TRUE (c.url.isVisible());
    EXPECT_TRUE (c.connect.isVisible());
    EXPECT_TRUE (boundsIn (strip, c.url).isEmpty()) << "setSourceType does not lay out";
    EXPECT_EQ (c.sourceType.getSelectedId(), 2);
    strip.setSourceType (false);

    strip.setAvailableDevices ({ "Alpha", "Beta", "Gamma" });
    EXPECT_EQ (c.device.getNumItems(), 3);
    EXPECT_EQ (c.device.getItemId (2), 3);
    EXPECT_EQ (c.device.getSelectedItemIndex(), -1);
    strip.setCurrentDevice ("Beta");
    EXPECT_EQ (c.device.getText(), "Beta");
    strip.setCurrentDevice ("beta");
    strip.setCurrentDevice ("No Device");
    EXPECT_EQ (c.device.getText(), "Beta") << "unknown names leave the selection alone";

    strip.setAvailableDevices ({ "Alpha", "Beta", "Gamma" });
    EXPECT_EQ (c.device.getSelectedItemIndex(), -1) << "a refill clears the selection";

    strip.setChannelConfig ("STEREO");
    EXPECT_EQ (c.channelConfig.getText(), "STEREO");

    EXPECT_TRUE (log.types.empty());
    EXPECT_TRUE (log.devices.empty());
    EXPECT_TRUE (log.urls.empty());

    // A real pick is reported, with the strip's index.
    strip.sourceIndex = 1;
    c.device.setSelectedItemIndex (2, juce::sendNotificationSync);
    ASSERT_EQ (log.devices.size(), 1u);
    EXPECT_EQ (log.devices[0], std::make_pair (1, juce::String ("Gamma")));
}

TEST (MeterViewControls, EmptyDeviceListReadsNoDevices)
{
    MeterViewComponent strip;
    const auto c = controlsOf (strip);
    strip.setAvailableDevices ({ "Alpha" });
    EXPECT_TRUE (c.device.getTextWhenNothingSelected().isEmpty());
    strip.setAvailableDevices ({});
    EXPECT_EQ (c.device.getTextWhenNothingSelected(), "No devices");
}

TEST (MeterViewControls, UrlIsTrimmedSubmittedAndCleared)
{
    MeterViewComponent strip;
    const auto c = controlsOf (strip);
    strip.sourceIndex = 2;
    strip.setSize (300, 200);
    strip.setSourceType (true);
    CallbackLog log;
    log.attach (strip);

    // Return in the editor.
    c.url.setText ("  http://127.0.0.1/live.m3u8 \t");
    c.url.keyPressed (juce::KeyPress (juce::KeyPress::returnKey));
    juce::MessageManager::getInstance()->runDispatchLoopUntil (30);     // the editor reports Return asynchronously
    ASSERT_EQ (log.urls.size(), 1u);
    EXPECT_EQ (log.urls[0], std::make_pair (2, juce::String ("http://127.0.0.1/live.m3u8")));
    EXPECT_TRUE (c.url.isEmpty());

    // "GO" on an empty or blank editor does nothing and keeps the text.
    for (const auto* text : { "", "   " })
    {
        c.url.setText (text);
        c.connect.triggerClick();
        juce::MessageManager::getInstance()->runDispatchLoopUntil (30);
        EXPECT_EQ (log.urls.size(), 1u);
        EXPECT_EQ (c.url.getText(), text);
    }

    c.url.setText ("http://127.0.0.1/a.mpd");
    c.connect.triggerClick();
    juce::MessageManager::getInstance()->runDispatchLoopUntil (30);
    ASSERT_EQ (log.urls.size(), 2u);
    EXPECT_EQ (log.urls[1].second, "http://127.0.0.1/a.mpd");

    // Without a callback the input is ignored and the editor keeps its text.
    strip.onStreamUrlChanged = nullptr;
    c.url.setText ("http://127.0.0.1/b.m3u8");
    click (c.connect);
    EXPECT_EQ (c.url.getText(), "http://127.0.0.1/b.m3u8");
}

//==============================================================================
// The strip only reads: in neither mode does its timer take audio out of a ring (the sources
// layer's metering clock measures streams; its pace is tested there). The rate is only shown.
TEST (MeterViewRefresh, TicksOnlyReadTheAnalyzer)
{
    LoudnessAnalyzer analyzer;
    ASSERT_TRUE (analyzer.init (44100, 2));
    const auto audio = halvarin::test::sine (-20.0, 1.0, 2, 44100.0);
    analyzer.pushSamples (audio.data(), 44100);

    MeterViewComponent strip;
    const auto c = controlsOf (strip);
    strip.setAnalyzer (&analyzer);

    strip.refreshFromAnalyzer();
    strip.setSourceType (true);
    tick (strip, 5);
    EXPECT_EQ (analyzer.getFifoFrameCount(), 44100u);
    EXPECT_EQ (strip.getCachedReadings().peakLeftDb, -70.0) << "nothing was measured";

    strip.setSampleRate (44100.0);
    EXPECT_EQ (c.sampleRate.getText(), "44100Hz");
    strip.setSampleRate (0.0);
    EXPECT_EQ (c.sampleRate.getText(), "---");
    EXPECT_EQ (strip.getCurrentSampleRate(), 44100.0) << "keeps the last good rate";
    strip.setSampleRate (48000.4);
    EXPECT_EQ (c.sampleRate.getText(), "48000Hz");

    // What something else measured reaches the strip on its next tick.
    analyzer.drainAndProcess (4410);
    strip.refreshFromAnalyzer();
    EXPECT_GT (strip.getCachedReadings().peakLeftDb, -21.0);
    EXPECT_EQ (analyzer.getFifoFrameCount(), 44100u - 4410u);
}

TEST (MeterViewRefresh, CopiesReadingsAndThrottlesRepaints)
{
    struct Case { const char* name; double stepPerTick; int expectedRepaints; };
    const Case cases[] = {
        { "moving readings repaint on every second tick", 1.0, 15 },
        { "readings moving 0.05 repaint only for history samples", 0.05, 5 },
        { "still readings repaint only for history samples", 0.0, 5 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        LoudnessAnalyzer analyzer;
        MeterViewComponent strip;
        strip.setBounds (0, 0, 300, 200);
        strip.setVisible (true);
        auto* probe = new RepaintProbe();
        strip.setCachedComponentImage (probe);
        probe->requests = 0;
        strip.setAnalyzer (&analyzer);

        double level = -40.0;
        for (int i = 0; i < 30; ++i)
        {
            level += c.stepPerTick;
            publish (analyzer, { .momentaryLufs = level, .shortTermLufs = -30.0, .maxMomentaryLufs = level });
            strip.refreshFromAnalyzer();
            EXPECT_EQ (strip.getCachedReadings().momentaryLufs, level);
            EXPECT_EQ (strip.getCachedReadings().maxMomentaryLufs, level);
        }
        EXPECT_EQ (probe->requests, c.expectedRepaints);
    }
}

TEST (MeterViewRefresh, MaximaAloneDoNotCountAsChange)
{
    LoudnessAnalyzer analyzer;
    MeterViewComponent strip;
    strip.setBounds (0, 0, 300, 200);
    strip.setVisible (true);
    auto* probe = new RepaintProbe();
    strip.setCachedComponentImage (probe);
    probe->requests = 0;
    strip.setAnalyzer (&analyzer);

    // Two ticks without a history sample: only the maxima move.
    publish (analyzer, { .maxMomentaryLufs = -5.0, .maxShortTermLufs = -6.0 });
    tick (strip, 2);
    EXPECT_EQ (probe->requests, 0);
    EXPECT_EQ (strip.getCachedReadings().maxShortTermLufs, -6.0);
}

TEST (MeterViewRefresh, WithoutAnalyzerTheTimerDoesNothing)
{
    MeterViewComponent strip;
    tick (strip, 30);
    EXPECT_EQ (strip.getHistory().getCount(), 0);
    EXPECT_EQ (strip.getCachedReadings().momentaryLufs, -70.0);
    EXPECT_EQ (strip.getCachedReadings().loudnessRange, 0.0);
}

TEST (MeterViewHistory, SamplesEveryThirdTickIntoARingOf3600)
{
    LoudnessAnalyzer analyzer;
    MeterViewComponent strip;
    strip.setAnalyzer (&analyzer);

    tick (strip, 2);
    EXPECT_EQ (strip.getHistory().getCount(), 0);
    tick (strip, 1);
    EXPECT_EQ (strip.getHistory().getCount(), 1);
    tick (strip, 27);
    EXPECT_EQ (strip.getHistory().getCount(), 10);

    // Fill the ring past its end; sample k carries momentary -k / 100.
    for (int k = 11; k <= 3601; ++k)
    {
        publish (analyzer, { .momentaryLufs = -k / 100.0, .shortTermLufs = -20.0, .integratedLufs = -23.0 });
        tick (strip, 3);
    }
    EXPECT_EQ (strip.getHistory().getCount(), 3601);
    EXPECT_EQ (strip.getHistory().getWriteIndex(), 1);
    EXPECT_FLOAT_EQ (strip.getHistory().getPoint (0).momentary, -36.01f);
    EXPECT_FLOAT_EQ (strip.getHistory().getPoint (0).shortTerm, -20.0f);
    EXPECT_FLOAT_EQ (strip.getHistory().getPoint (0).integrated, -23.0f);
    EXPECT_FLOAT_EQ (strip.getHistory().getPoint (3599).momentary, -36.0f);

    // A new analyzer does not clear the record.
    LoudnessAnalyzer other;
    strip.setAnalyzer (&other);
    EXPECT_EQ (strip.getHistory().getCount(), 3601);
}

TEST (MeterViewHistory, ResetClearsHistoryAndHeldValuesOnly)
{
    LoudnessAnalyzer analyzer;
    MeterViewComponent strip;
    strip.setAnalyzer (&analyzer);
    publish (analyzer, { .momentaryLufs = -10.0, .shortTermLufs = -11.0, .integratedLufs = -12.0, .loudnessRange = 4.0,
                         .truePeakDb = -1.0, .maxMomentaryLufs = -5.0, .maxShortTermLufs = -6.0,
                         .peakLeftDb = -3.0, .peakRightDb = -4.0 });
    tick (strip, 4);

    strip.resetLocalHistory();

    const auto& r = strip.getCachedReadings();
    EXPECT_EQ (strip.getHistory().getCount(), 0);
    EXPECT_EQ (strip.getHistory().getWriteIndex(), 0);
    EXPECT_FLOAT_EQ (strip.getHistory().getPoint (0).momentary, -70.0f);
    EXPECT_EQ (r.maxMomentaryLufs, -70.0);
    EXPECT_EQ (r.maxShortTermLufs, -70.0);
    EXPECT_EQ (r.peakLeftDb, -70.0);
    EXPECT_EQ (r.peakRightDb, -70.0);
    EXPECT_EQ (r.momentaryLufs, -10.0);
    EXPECT_EQ (r.loudnessRange, 4.0);
    EXPECT_EQ (r.truePeakDb, -1.0);

    // The tick counter restarts too: the first new sample comes on the third tick.
    tick (strip, 2);
    EXPECT_EQ (strip.getHistory().getCount(), 0);
    tick (strip, 1);
    EXPECT_EQ (strip.getHistory().getCount(), 1);
}

//==============================================================================
TEST (MeterViewDrawing, ScaleAndColourRule)
{
    const std::pair<double, float> scale[] = { { -70.0, 0.0f }, { -59.0, 0.0f }, { 9.0, 1.0f }, { 20.0, 1.0f },
                                               { -14.0, 45.0f / 68.0f }, { -23.0, 36.0f / 68.0f }, { -6.0, 53.0f / 68.0f } };
    for (const auto& [level, fraction] : scale)
        EXPECT_FLOAT_EQ (MeterViewComponent::lufsToNormalized (level), fraction) << level;

    const std::pair<double, juce::uint32> colours[] = { { -13.9, 0xffff4444 }, { 5.0, 0xffff4444 }, { -14.0, 0xff44dd44 },
                                                        { -23.9, 0xff44dd44 }, { -24.0, 0xff22aa66 }, { -70.0, 0xff22aa66 } };
    for (const auto& [level, argb] : colours)
        EXPECT_EQ (MeterViewComponent::getColorForLUFS (level).getARGB(), argb) << level;
}

TEST (MeterViewDrawing, PeakOfMinus6FillsItsChannelBarSplitAtTheReference)
{
    for (const auto size : { juce::Point<int> (886, 554), juce::Point<int> (440, 274) })
    {
        SCOPED_TRACE (size.toString());
        // The same peak on both channels, as a mono source gives.
        ShownStrip shown (size.x, size.y, { .peakLeftDb = -6.0, .peakRightDb = -6.0 });
        const auto image = renderComponent (shown.strip);
        const StripGeometry geometry (shown.strip.getLocalBounds().toFloat());

        for (const auto& bar : { geometry.leftChannelBar, geometry.rightChannelBar })
        {
            const int x = (int) bar.getCentreX();
            const auto top = StripGeometry::rowOf (bar, -6.0);
            const auto reference = StripGeometry::rowOf (bar, -14.0);
            EXPECT_NEAR (bar.getBottom() - top, bar.getHeight() * 53.0f / 68.0f, 0.01f);

            // Where the fill starts, scanning down the bar's middle.
            int firstFilled = -1;
            for (int y = (int) bar.getY(); y < (int) bar.getBottom() && firstFilled < 0; ++y)
                if (! colourNear (image.getPixelAt (x, y), well, 8))
                    firstFilled = y;
            EXPECT_NEAR (firstFilled, top, 1.0f);

            for (int y = (int) top + 2; y < (int) reference - 1; ++y)
                ASSERT_TRUE (colourNear (image.getPixelAt (x, y), red, 6)) << "red above -14 at row " << y;
            for (int y = (int) reference + 2; y < (int) bar.getBottom() - 2; ++y)
                ASSERT_TRUE (colourNear (image.getPixelAt (x, y), green, 6)) << "green below -14 at row " << y;
            for (int y = (int) bar.getY() + 2; y < (int) top - 1; ++y)
                ASSERT_TRUE (colourNear (image.getPixelAt (x, y), well, 6)) << "empty above the fill at row " << y;
        }
    }
}

TEST (MeterViewDrawing, LoudnessBarsFillAndMarkTheTarget)
{
    // M at -10 (above the reference), S at -20 (gradient), both with the -23 gold line.
    ShownStrip shown (886, 554, { .momentaryLufs = -10.0, .shortTermLufs = -20.0 });
    const auto image = renderComponent (shown.strip);
    const StripGeometry geometry (shown.strip.getLocalBounds().toFloat());

    const auto& m = geometry.momentaryBar;
    const int mx = (int) m.getCentreX();
    const auto mTop = StripGeometry::rowOf (m, -10.0);
    const auto reference = StripGeometry::rowOf (m, -14.0);
    EXPECT_TRUE (colourNear (image.getPixelAt (mx, (int) ((mTop + reference) / 2.0f)), red, 4));
    EXPECT_TRUE (colourNear (image.getPixelAt (mx, (int) mTop - 3), well, 4));
    EXPECT_TRUE (colourNear (image.getPixelAt (mx, (int) reference + 3), green, 4));

    // The gradient: bright green at its top, dark green at the bottom.
    const auto& s = geometry.shortTermBar;
    const int sx = (int) s.getCentreX();
    const auto sTop = StripGeometry::rowOf (s, -20.0);
    EXPECT_TRUE (colourNear (image.getPixelAt (sx, (int) sTop + 2), green, 10));
    EXPECT_TRUE (colourNear (image.getPixelAt (sx, (int) s.getBottom() - 3), darkGreen, 10));
    EXPECT_TRUE (colourNear (image.getPixelAt (sx, (int) sTop - 3), well, 4));

    // The -23 line is gold at 60 % over whatever lies beneath; row by truncation.
    const auto goldOverWell = well.interpolatedWith (juce::Colour (0xffffd700), 0.6f);
    const auto goldOverFill = image.getPixelAt (sx, (int) StripGeometry::rowOf (s, -23.0));
    EXPECT_TRUE (colourNear (goldOverFill, juce::Colour (0xffffd700), 90)) << goldOverFill.toString();
    EXPECT_GT (goldOverFill.getRed(), 150);
    EXPECT_TRUE (colourNear (image.getPixelAt (mx, (int) StripGeometry::rowOf (m, -23.0)),
                             green.interpolatedWith (juce::Colour (0xffffd700), 0.6f), 6));

    ShownStrip silent (886, 554, {});
    const auto quiet = renderComponent (silent.strip);
    const int goldRow = (int) StripGeometry::rowOf (m, -23.0);
    EXPECT_TRUE (colourNear (quiet.getPixelAt (mx, goldRow), goldOverWell, 4)) << quiet.getPixelAt (mx, goldRow).toString();
    EXPECT_TRUE (colourNear (quiet.getPixelAt (mx, goldRow - 2), well, 4));
    EXPECT_TRUE (colourNear (quiet.getPixelAt (mx, goldRow + 2), well, 4));
    // The -14 line stays in an empty well.
    EXPECT_FALSE (colourNear (quiet.getPixelAt (mx, (int) reference), well, 20));
}

TEST (MeterViewDrawing, ReadoutsFollowTheColourRule)
{
    struct Case { int row; Readings readings; juce::Colour expected; };
    const Case cases[] = {
        { 0, { .momentaryLufs = -10.0 }, red },
        { 0, { .momentaryLufs = -14.0 }, green },
        { 0, { .momentaryLufs = -30.0 }, darkGreen },
        { 0, {}, darkGreen },                             // "-inf"
        { 5, { .loudnessRange = 5.0 }, red },             // LRA uses the loudness rule too
        { 6, { .truePeakDb = -30.0 }, darkGreen },
        { 6, { .truePeakDb = -1.0 }, red },
    };
    const juce::Colour all[] = { red, green, darkGreen };

    for (const auto& c : cases)
    {
        SCOPED_TRACE ("row " + std::to_string (c.row) + " expects " + c.expected.toString().toStdString());
        ShownStrip shown (886, 554, c.readings);
        const auto image = renderComponent (shown.strip);
        const auto box = StripGeometry (shown.strip.getLocalBounds().toFloat()).readoutValueBox (c.row);

        EXPECT_GE (countNear (image, box, c.expected, 6), 8);
        for (const auto other : all)
            if (other != c.expected)
                EXPECT_EQ (countNear (image, box, other, 6), 0) << other.toString();
    }
}

TEST (MeterViewDrawing, ReadoutTextShowsInfBelowMinus69AndOneDecimal)
{
    const auto valueBoxOf = [] (double momentary)
    {
        ShownStrip shown (886, 554, { .momentaryLufs = momentary });
        const auto image = renderComponent (shown.strip);
        return image.getClippedImage (StripGeometry (shown.strip.getLocalBounds().toFloat()).readoutValueBox (0))
                    .createCopy();
    };

    const auto same = [] (const juce::Image& a, const juce::Image& b)
    {
        for (int y = 0; y < a.getHeight(); ++y)
            for (int x = 0; x < a.getWidth(); ++x)
                if (a.getPixelAt (x, y) != b.getPixelAt (x, y))
                    return false;
        return true;
    };

    const auto inf = valueBoxOf (-70.0);
    EXPECT_TRUE (same (inf, valueBoxOf (-69.5)));
    EXPECT_TRUE (same (inf, valueBoxOf (-69.0)));
    EXPECT_FALSE (same (inf, valueBoxOf (-68.9)));
    EXPECT_TRUE (same (valueBoxOf (-9.96), valueBoxOf (-10.0))) << "one decimal place: -9.96 reads -10.0";
    EXPECT_FALSE (same (valueBoxOf (-10.0), valueBoxOf (-10.1)));
}

//==============================================================================
namespace
{
    /** The area of a graph with scale texts, at the origin, whose plot has this size. */
    juce::Rectangle<float> graphAroundPlot (float plotWidth, float plotHeight)
    {
        const juce::Rectangle<float> probe (0.0f, 0.0f, 1000.0f, 1000.0f);
        const auto plot = StripLayout::historyPlotIn (probe, true);
        return { plotWidth + probe.getWidth() - plot.getWidth(), plotHeight + probe.getHeight() - plot.getHeight() };
    }

    /** Draws a strip's history into a plot 300 steps of 40 px wide, keeping only the newest three steps
        (the image starts at the plot's x and top). */
    juce::Image drawNewestHistory (MeterViewComponent& strip, float plotHeight)
    {
        const auto area = graphAroundPlot (300.0f * 40.0f, plotHeight);
        const auto plot = StripLayout::historyPlotIn (area, true);
        const float shownFrom = plot.getX() + 297.0f * 40.0f;
        juce::Image image (juce::Image::ARGB, 120, (int) area.getHeight(), true);
        juce::Graphics g (image);
        g.setOrigin ({ -(int) shownFrom, 0 });
        strip.getHistory().paint (g, area, plot);
        return image;
    }
}

TEST (MeterViewDrawing, HistoryShortTermTurnsRedWhereItCrossesMinus14)
{
    LoudnessAnalyzer analyzer;
    MeterViewComponent strip;
    strip.setAnalyzer (&analyzer);
    // Two samples: short-term -16 then -12; the other curves far below.
    publish (analyzer, { .momentaryLufs = -45.0, .shortTermLufs = -16.0, .integratedLufs = -40.0 });
    tick (strip, 3);
    publish (analyzer, { .momentaryLufs = -45.0, .shortTermLufs = -12.0, .integratedLufs = -40.0 });
    tick (strip, 3);
    ASSERT_EQ (strip.getHistory().getCount(), 2);

    // Plot 480 high: Y(v) = 480 - 10 (v + 48). Points at x 40 (-16, row 160) and 80 (-12, row 120).
    const auto image = drawNewestHistory (strip, 480.0f);
    const auto isRed = [] (juce::Colour c)  { return c.getRed() > c.getBlue() + 60; };
    const auto isBlue = [] (juce::Colour c) { return c.getBlue() > c.getRed() + 60; };

    int lastBlue = -1, firstRed = 1000;
    for (int x = 42; x <= 78; ++x)
    {
        const auto y = 159 - (x - 40);     // the pixel whose centre lies on the segment
        const auto c = image.getPixelAt (x, y);
        ASSERT_TRUE (isRed (c) || isBlue (c)) << "x " << x << " " << c.toString();
        if (isBlue (c)) lastBlue = std::max (lastBlue, x);
        if (isRed (c))  firstRed = std::min (firstRed, x);
    }
    // Interpolated crossing halfway, at x 60 and row 140.
    EXPECT_LT (lastBlue, firstRed);
    EXPECT_NEAR (lastBlue, 60, 2);
    EXPECT_NEAR (firstRed, 60, 2);

    // The red fill lies only between the curve and the -14 row, right of the crossing.
    const auto background = image.getPixelAt (50, 100);
    EXPECT_GT (image.getPixelAt (75, 137).getRed(), background.getRed() + 12);
    EXPECT_LT (image.getPixelAt (50, 137).getRed(), background.getRed() + 4);
    EXPECT_LT (image.getPixelAt (75, 150).getRed(), background.getRed() + 8) << "only the blue fill below -14";
    // The blue fill under the curve, cut at -14.
    EXPECT_GT (image.getPixelAt (50, 200).getBlue(), background.getBlue() + 12);
    EXPECT_GT (image.getPixelAt (75, 200).getBlue(), background.getBlue() + 12);
}

TEST (MeterViewDrawing, HistoryAtExactlyMinus14StaysBlue)
{
    LoudnessAnalyzer analyzer;
    MeterViewComponent strip;
    strip.setAnalyzer (&analyzer);
    publish (analyzer, { .momentaryLufs = -45.0, .shortTermLufs = -14.0, .integratedLufs = -40.0 });
    tick (strip, 6);

    const auto image = drawNewestHistory (strip, 480.0f);
    const auto onLine = image.getPixelAt (60, 139);
    EXPECT_GT (onLine.getBlue(), onLine.getRed() + 60) << onLine.toString();
    const auto background = image.getPixelAt (60, 100);
    EXPECT_LT (image.getPixelAt (60, 136).getRed(), background.getRed() + 4) << "no red fill";
}

TEST (MeterViewDrawing, HistoryCurvesAreRightAligned)
{
    LoudnessAnalyzer analyzer;
    MeterViewComponent strip;
    strip.setAnalyzer (&analyzer);

    // Plot 600 x 96 at the top: step 2, Y(-24) = 48.
    const auto area = graphAroundPlot (600.0f, 96.0f);
    const auto plot = StripLayout::historyPlotIn (area, true);
    const auto left = (int) plot.getX();
    const auto draw = [&]
    {
        juce::Image image (juce::Image::ARGB, (int) area.getWidth(), (int) area.getHeight(), true);
        juce::Graphics g (image);
        strip.getHistory().paint (g, area, plot);
        return image;
    };
    const juce::Colour momentary (0xffffcc44);
    const auto momentaryOverWell = well.interpolatedWith (momentary, 0.8f);
    const auto isMomentary = [&] (const juce::Image& image, int x) { return colourNear (image.getPixelAt (x, 48), momentaryOverWell, 25); };
    const auto legendPixels = [&] (const juce::Image& image)
    {
        return countNear (image, { left + 4, 2, 12, 10 }, momentary, 80);
    };

    EXPECT_EQ (legendPixels (draw()), 0) << "no samples: no legend";

    publish (analyzer, { .momentaryLufs = -24.0, .shortTermLufs = -40.0, .integratedLufs = -45.0 });
    tick (strip, 3);
    auto image = draw();
    EXPECT_GT (legendPixels (image), 0) << "one sample: legend";
    EXPECT_FALSE (isMomentary (image, left + 596)) << "one sample: no visible curve";

    tick (strip, 149 * 3);
    image = draw();
    EXPECT_FALSE (isMomentary (image, left + 148 * 2));
    EXPECT_TRUE (isMomentary (image, left + 152 * 2));
    EXPECT_TRUE (isMomentary (image, left + 297 * 2));
    EXPECT_FALSE (isMomentary (image, left + 599));

    // A strip without an analyzer draws only the graph's well, whatever its record holds.
    strip.setSize (886, 554);
    const auto layout = strip.getLayout();
    const auto& stripPlot = layout.historyPlot;
    const juce::Rectangle<int> stripLegend ((int) stripPlot.getX() + 4, (int) layout.history.getY() + 2, 12, 10);
    const juce::Point<int> onCurve ((int) stripPlot.getRight() - 20, (int) (stripPlot.getBottom() - stripPlot.getHeight() * 0.5f));
    image = renderComponent (strip);
    EXPECT_GT (countNear (image, stripLegend, momentary, 80), 0);
    EXPECT_TRUE (colourNear (image.getPixelAt (onCurve.x, onCurve.y), momentaryOverWell, 25));

    strip.setAnalyzer (nullptr);
    image = renderComponent (strip);
    EXPECT_EQ (countNear (image, stripLegend, momentary, 80), 0);
    EXPECT_TRUE (colourNear (image.getPixelAt (onCurve.x, onCurve.y), well, 2));
}

//==============================================================================
namespace
{
    using Layout = StripLayout;

    /** The size of one strip among count strips in a window of this size (the grid's rule). */
    juce::Point<int> stripSizeIn (int windowWidth, int windowHeight, int count)
    {
        const auto bounds = MainGridComponent::stripBounds ({ windowWidth, windowHeight }, 0, count);
        return { bounds.getWidth(), bounds.getHeight() };
    }

    struct NamedBox
    {
        juce::String name;
        juce::Rectangle<float> box;
    };

    /** Every text box of a layout, named for the failure messages. */
    std::vector<NamedBox> textBoxes (const Layout& layout)
    {
        std::vector<NamedBox> boxes { { "name", layout.nameText }, { "health mark", layout.healthMark },
                                      { "M label", layout.momentaryLabel }, { "S label", layout.shortTermLabel } };
        for (int i = 0; i < layout.numChannelBars; ++i)
            boxes.push_back ({ "channel label " + juce::String (i), layout.channelBars[(size_t) i].label });

        for (size_t i = 0; i < layout.readouts.size(); ++i)
        {
            const auto& r = layout.readouts[i];
            if (! r.shown)
                continue;
            const auto row = "readout " + juce::String ((int) i);
            boxes.push_back ({ row + " label", r.label });
            boxes.push_back ({ row + " value", r.value });
            if (! r.unit.isEmpty())
                boxes.push_back ({ row + " unit", r.unit });
        }
        return boxes;
    }

    /** Everything drawn that is not text: wells, graph and the visible controls. */
    std::vector<NamedBox> drawnAreas (const Layout& layout, bool isStream)
    {
        std::vector<NamedBox> areas { { "M bar", layout.momentaryBar }, { "S bar", layout.shortTermBar },
                                      { "history", layout.history },
                                      { "source kind", layout.sourceTypeCombo.toFloat() },
                                      { "channel label", layout.channelConfigLabel.toFloat() },
                                      { "rate label", layout.sampleRateLabel.toFloat() } };
        if (isStream)
        {
            areas.push_back ({ "URL editor", layout.urlEditor.toFloat() });
            areas.push_back ({ "GO", layout.connectButton.toFloat() });
        }
        else
        {
            areas.push_back ({ "device box", layout.deviceCombo.toFloat() });
        }

        for (int i = 0; i < layout.numChannelBars; ++i)
            areas.push_back ({ "channel bar " + juce::String (i), layout.channelBars[(size_t) i].bar });
        return areas;
    }

    bool overlap (juce::Rectangle<float> a, juce::Rectangle<float> b)
    {
        const auto common = a.getIntersection (b);
        return common.getWidth() > 0.01f && common.getHeight() > 0.01f;
    }

    struct LayoutCase
    {
        const char* what;
        juce::Point<int> size;
        bool realSize;     // a strip of a real window: every important reading must stay
    };

    std::vector<LayoutCase> layoutCases()
    {
        std::vector<LayoutCase> cases;
        for (const auto count : { 1, 2, 3, 4, 5, 6, 7, 9, 12, 16, 20, 25 })
            cases.push_back ({ "900 x 650", stripSizeIn (900, 650, count), true });
        for (const auto count : { 16, 25, 36 })
            cases.push_back ({ "1600 x 1000", stripSizeIn (1600, 1000, count), true });

        cases.push_back ({ "one strip of a tall narrow window", { 172, 554 }, true });
        cases.push_back ({ "one strip of a wide low window", { 886, 106 }, true });

        for (const auto tiny : { juce::Point<int> (0, 0), { 8, 8 }, { 30, 20 }, { 60, 50 }, { 100, 60 }, { 130, 90 },
                                 { 886, 40 }, { 40, 554 } })
            cases.push_back ({ "tiny", tiny, false });
        return cases;
    }
}

TEST (StripLayout, SixteenStripsIn900x650AreCompactAnd217x134)
{
    EXPECT_EQ (stripSizeIn (900, 650, 16), juce::Point<int> (217, 134));
    EXPECT_EQ (stripSizeIn (900, 650, 4), juce::Point<int> (440, 274));
}

TEST (StripLayout, TextNeverOverlapsAndEverythingStaysInsideTheStrip)
{
    for (const auto& c : layoutCases())
    {
        for (const bool isStream : { false, true })
        {
            for (const int channels : { 1, 2, 6, 8 })
            {
                SCOPED_TRACE (juce::String (c.what) + " " + c.size.toString() + (isStream ? " stream " : " device ")
                              + juce::String (channels) + " channels");
                const auto layout = Layout::compute (c.size.x, c.size.y, { isStream, channels });
                const auto texts = textBoxes (layout);
                const auto areas = drawnAreas (layout, isStream);
                const auto bounds = juce::Rectangle<float> ((float) c.size.x, (float) c.size.y);

                for (const auto& [name, box] : texts)
                {
                    if (box.isEmpty())
                        continue;
                    EXPECT_TRUE (bounds.contains (box)) << name << " " << box.toString();
                    if (layout.compact)
                        EXPECT_GE (box.getHeight(), Layout::minTextHeight) << name;
                }

                for (const auto& [name, box] : areas)
                    if (! box.isEmpty())
                        EXPECT_TRUE (bounds.contains (box)) << name << " " << box.toString();

                for (size_t i = 0; i < texts.size(); ++i)
                {
                    for (size_t j = i + 1; j < texts.size(); ++j)
                        EXPECT_FALSE (overlap (texts[i].box, texts[j].box)) << texts[i].name << " and " << texts[j].name;
                    for (const auto& area : areas)
                        EXPECT_FALSE (overlap (texts[i].box, area.box)) << texts[i].name << " and " << area.name;
                }

                for (size_t i = 0; i < areas.size(); ++i)
                    for (size_t j = i + 1; j < areas.size(); ++j)
                        EXPECT_FALSE (overlap (areas[i].box, areas[j].box)) << areas[i].name << " and " << areas[j].name;

                // In the full layout every readout's texts sit inside their row, 16 px values included.
                if (! layout.compact)
                    for (const auto& r : layout.readouts)
                        for (const auto& box : { r.label, r.value, r.unit })
                            EXPECT_TRUE (r.row.contains (box)) << box.toString() << " outside " << r.row.toString();

                if (! c.realSize)
                    continue;

                // What must stay at every real size: M, S, I, LRA, TP, the bars, a usable device box.
                // Six or eight bars leave too little width below 200 px (25 strips in 900 x 650) for
                // two columns of readouts: there LRA and TP give way.
                using R = Layout::Reading;
                const bool barsCrowdReadouts = channels > 2 && c.size.x < 200;
                for (const auto reading : { R::momentary, R::shortTerm, R::integrated, R::loudnessRange, R::truePeak })
                    if (! barsCrowdReadouts || (reading != R::loudnessRange && reading != R::truePeak))
                        EXPECT_TRUE (layout.readouts[(size_t) reading].shown) << "reading " << (int) reading;

                EXPECT_EQ (layout.numChannelBars, Layout::channelBarCount (channels));
                for (int i = 0; i < layout.numChannelBars; ++i)
                    EXPECT_GE (layout.channelBars[(size_t) i].bar.getHeight(), 20.0f) << "channel bar " << i;
                EXPECT_GE (layout.momentaryBar.getHeight(), 20.0f);
                EXPECT_GE (layout.shortTermBar.getHeight(), 20.0f);

                if (isStream)
                    EXPECT_GE (layout.urlEditor.getWidth(), 40);
                else
                    EXPECT_GE (layout.deviceCombo.getWidth(), 60);
                EXPECT_FALSE (layout.healthMark.isEmpty());
            }
        }
    }
}

TEST (StripLayout, FullLayoutUpToSixStereoStripsCompactFromNine)
{
    struct Expected { int count; juce::Point<int> window; bool compact; bool history; };
    const Expected cases[] = {
        { 1, { 900, 650 }, false, true }, { 4, { 900, 650 }, false, true }, { 6, { 900, 650 }, false, false },
        { 9, { 900, 650 }, true, true }, { 16, { 900, 650 }, true, false }, { 25, { 900, 650 }, true, false },
        { 16, { 1600, 1000 }, false, true },
    };

    for (const auto& e : cases)
    {
        const auto size = stripSizeIn (e.window.x, e.window.y, e.count);
        SCOPED_TRACE (juce::String (e.count) + " strips in " + e.window.toString() + ": " + size.toString());
        const auto layout = Layout::compute (size.x, size.y, {});
        EXPECT_EQ (layout.compact, e.compact);
        // The graph draws its curves only in a plot of 4 px or more after its 28 px label column.
        EXPECT_EQ (layout.history.getWidth() >= (layout.compact ? 64.0f : 32.0f), e.history) << layout.history.toString();
    }
}

TEST (StripLayout, ValueBoxesHoldEveryValueTextAReadoutShows)
{
    // The boxes are measured on one text; every other value the readouts show must fit as well.
    const char* values[] = { "-inf", "-68.9", "-23.0", "-14.0", "-1.2", "0.0", "5.0", "9.9", "25.3", "99.9" };

    for (const auto& [w, h, valueHeight] : { std::tuple { 886, 554, 16.0f }, std::tuple { 217, 134, 12.0f } })
    {
        const auto layout = Layout::compute (w, h, {});
        ASSERT_EQ (layout.readouts[0].value.getHeight(), valueHeight);
        const juce::Font font (valueHeight, juce::Font::bold);
        for (const auto* text : values)
            EXPECT_LE (font.getStringWidthFloat (text), layout.readouts[0].value.getWidth()) << text;
    }
}

TEST (StripLayout, ChannelNamesFollowTheAnalyzersOrder)
{
    // FFmpeg's orders, as the analyzer weighs them; mono shows as a stereo pair.
    struct Case { int channels; const char* names; };
    const Case cases[] {
        { 1, "L R" }, { 2, "L R" }, { 3, "L R C" }, { 6, "L R C LFE Ls Rs" },
        { 7, "L R C LFE Cb Ls Rs" }, { 8, "L R C LFE Lb Rb Ls Rs" }, { 16, "L R C LFE Lb Rb Ls Rs" },
    };
    for (const auto& c : cases)
    {
        juce::StringArray names;
        for (int i = 0; i < Layout::channelBarCount (c.channels); ++i)
            names.add (Layout::channelName (i, c.channels));
        EXPECT_EQ (names.joinIntoString (" "), c.names) << c.channels << " channels";
    }

    for (const auto& [channels, bars] : { std::pair { 0, 2 }, { 1, 2 }, { 2, 2 }, { 3, 3 }, { 6, 6 }, { 8, 8 }, { 16, 8 } })
        EXPECT_EQ (Layout::channelBarCount (channels), bars) << channels;
}

TEST (MeterViewDrawing, SixChannelStripShowsOneBarPerChannelAtItsPeak)
{
    const double peaks[] = { -3.0, -9.0, -20.0, -30.0, -40.0, -50.0 };
    Readings r;
    for (size_t c = 0; c < std::size (peaks); ++c)
        r.channelPeakDb[c] = peaks[c];
    // The stereo pair's fields carry something else, so a bar that reads them shows it.
    r.peakLeftDb = -60.0;
    r.peakRightDb = 0.0;

    for (const auto size : { juce::Point<int> (440, 274), juce::Point<int> (217, 134) })
    {
        SCOPED_TRACE (size.toString());
        LoudnessAnalyzer analyzer;
        MeterViewComponent strip;
        strip.setSize (size.x, size.y);
        strip.setChannelCount (6);
        strip.setAnalyzer (&analyzer);
        publish (analyzer, r);
        strip.refreshFromAnalyzer();
        const auto image = renderComponent (strip);
        const auto layout = strip.getLayout();
        ASSERT_EQ (layout.numChannelBars, 6);

        for (int c = 0; c < 6; ++c)
        {
            const auto& bar = layout.channelBars[(size_t) c].bar;
            const int x = (int) bar.getCentreX();
            const auto top = StripGeometry::rowOf (bar, peaks[c]);
            const int referenceRow = (int) StripGeometry::rowOf (bar, -14.0);

            // Where the fill starts, scanning down the bar's middle (the -14 line is not fill).
            int firstFilled = -1;
            for (int y = (int) bar.getY() + 1; y < (int) bar.getBottom() && firstFilled < 0; ++y)
                if (y != referenceRow && ! colourNear (image.getPixelAt (x, y), well, 8))
                    firstFilled = y;
            EXPECT_NEAR (firstFilled, top, 1.5f) << "channel " << c;

            const auto fill = image.getPixelAt (x, (int) top + 2);
            EXPECT_TRUE (colourNear (fill, peaks[c] > -14.0 ? red : green, 60)) << "channel " << c << " " << fill.toString();
        }

        // The channel names under the bars, not the stereo pair's letters alone.
        const auto& lfe = layout.channelBars[3].label;
        EXPECT_GT (countNear (image, lfe.getSmallestIntegerContainer(), MeterViewComponent::dimTextColour, 40), 10);
    }
}

TEST (MeterViewDrawing, StereoAndMonoKeepTheirPairWhateverTheChannelPeaksSay)
{
    for (const int channels : { 1, 2 })
    {
        Readings r { .peakLeftDb = -6.0, .peakRightDb = -6.0 };
        r.channelPeakDb.fill (-50.0);
        LoudnessAnalyzer analyzer;
        MeterViewComponent strip;
        strip.setSize (440, 274);
        strip.setChannelCount (channels);
        strip.setAnalyzer (&analyzer);
        publish (analyzer, r);
        strip.refreshFromAnalyzer();
        const auto image = renderComponent (strip);
        const StripGeometry geometry (strip.getLocalBounds().toFloat());

        for (const auto& bar : { geometry.leftChannelBar, geometry.rightChannelBar })
            EXPECT_TRUE (colourNear (image.getPixelAt ((int) bar.getCentreX(), (int) StripGeometry::rowOf (bar, -6.0) + 2), red, 6))
                << channels << " channels";
    }
}

//==============================================================================
namespace
{
    // Full and compact: one strip of four and one of sixteen in 900 x 650.
    const juce::Point<int> healthSizes[] = { { 440, 274 }, { 217, 134 } };

    /** Readings that put colour everywhere a reading is drawn, with a history that crosses -14. */
    struct LivelyStrip
    {
        LivelyStrip (juce::Point<int> size, const std::optional<SourceHealth>& health)
        {
            strip.setSize (size.x, size.y);
            strip.setSourceName ("Programme #1");
            strip.setAnalyzer (&analyzer);
            for (int i = 0; i < 300; ++i)
            {
                publish (analyzer, { .momentaryLufs = -10.0, .shortTermLufs = i % 40 < 20 ? -20.0 : -9.0, .integratedLufs = -16.0,
                                     .loudnessRange = 4.0, .truePeakDb = -1.0, .maxMomentaryLufs = -8.0, .maxShortTermLufs = -9.0,
                                     .peakLeftDb = -6.0, .peakRightDb = -6.0 });
                strip.refreshFromAnalyzer();
            }
            if (health.has_value())
                strip.setHealth (*health);
        }

        juce::Image render()   { return renderComponent (strip); }

        LoudnessAnalyzer analyzer;
        MeterViewComponent strip;
    };

    /** Pixels of two images of one size that differ, counted inside and outside a region. */
    struct PixelDifference { int inside = 0, outside = 0; };

    PixelDifference differingPixels (const juce::Image& a, const juce::Image& b, juce::Rectangle<int> region)
    {
        PixelDifference d;
        for (int y = 0; y < a.getHeight(); ++y)
            for (int x = 0; x < a.getWidth(); ++x)
                if (a.getPixelAt (x, y) != b.getPixelAt (x, y))
                    ++(region.contains (x, y) ? d.inside : d.outside);
        return d;
    }

    /** Columns of a region that carry ink (differ clearly from the panel): the leftmost and the rightmost. */
    juce::Range<int> inkColumns (const juce::Image& image, juce::Rectangle<int> region)
    {
        int first = -1, last = -1;
        for (int x = region.getX(); x < region.getRight(); ++x)
            for (int y = region.getY(); y < region.getBottom(); ++y)
                if (! colourNear (image.getPixelAt (x, y), MeterViewComponent::panelColour, 40))
                {
                    first = first < 0 ? x : first;
                    last = x;
                    break;
                }
        return { first, last + 1 };
    }
}

TEST (MeterViewHealth, MarkShowsEachStatesColourAndWord)
{
    const SourceHealth states[] = { healthOf (HealthState::Live), healthOf (HealthState::Stalled),
                                    healthOf (HealthState::Reconnecting, 2), healthOf (HealthState::Ended),
                                    healthOf (HealthState::Error, 0, "Open failed (err=-5)"),
                                    healthOf (HealthState::Silent), healthOf (HealthState::Connecting) };
    const juce::Colour markColours[] = { juce::Colour (0xff44dd44), juce::Colour (0xffffaa33), juce::Colour (0xffff4444),
                                         juce::Colour (0xff8899aa) };

    for (const auto size : healthSizes)
    {
        for (const auto& health : states)
        {
            SCOPED_TRACE (size.toString() + " " + health.getDisplayText());
            LivelyStrip shown (size, health);
            const auto layout = shown.strip.getLayout();
            const auto image = shown.render();
            const auto mark = layout.healthMark.getSmallestIntegerContainer();
            const juce::Colour colour (health.getColourArgb());

            // Dot and word in the state's colour, and no other state's colour.
            EXPECT_GT (countNear (image, mark, colour, 12), 10);
            for (const auto other : markColours)
                if (other != colour)
                    EXPECT_EQ (countNear (image, mark, other, 12), 0) << other.toString();

            // The ink spans the dot, a gap and the whole display text ("reconnecting #2", not the
            // bare word), ending at the box's right; a text too long for the box fills it.
            const juce::Font font (layout.compact ? StripLayout::minTextHeight : 11.0f, juce::Font::plain);
            const auto dot = layout.compact ? 6.0f : 7.0f;
            const auto spanWanted = std::min (layout.healthMark.getWidth(), dot + 4.0f + font.getStringWidthFloat (health.getDisplayText()));
            const auto ink = inkColumns (image, mark);
            EXPECT_NEAR ((float) ink.getEnd(), layout.healthMark.getRight(), 2.0f);
            EXPECT_NEAR ((float) ink.getLength(), spanWanted, 3.0f);
        }
    }

    // The attempt number and the status text are drawn, not only the word.
    for (const auto size : healthSizes)
    {
        const auto markOf = [size] (const SourceHealth& h)
        {
            LivelyStrip shown (size, h);
            return shown.render().getClippedImage (shown.strip.getLayout().healthMark.getSmallestIntegerContainer()).createCopy();
        };
        const auto differ = [] (const juce::Image& a, const juce::Image& b) { return differingPixels (a, b, {}).outside > 0; };
        EXPECT_TRUE (differ (markOf (healthOf (HealthState::Reconnecting, 2)), markOf (healthOf (HealthState::Reconnecting, 3))));
        EXPECT_TRUE (differ (markOf (healthOf (HealthState::Error, 0, "Open failed")), markOf (healthOf (HealthState::Error, 0, "Read failed"))));
        EXPECT_FALSE (differ (markOf (healthOf (HealthState::Live)), markOf (healthOf (HealthState::Live))));
    }
}

// Live, silent and connecting sources change only the mark's pixels; idle changes none.
TEST (MeterViewHealth, OnlyTheMarkChangesWhileReadingsAreLive)
{
    for (const auto size : healthSizes)
    {
        LivelyStrip unmarked (size, std::nullopt);
        const auto before = unmarked.render();
        const auto mark = unmarked.strip.getLayout().healthMark.getSmallestIntegerContainer();

        for (const auto state : { HealthState::Live, HealthState::Silent, HealthState::Connecting, HealthState::Idle })
        {
            SCOPED_TRACE (size.toString() + " " + getHealthWord (state));
            LivelyStrip marked (size, healthOf (state));
            const auto d = differingPixels (before, marked.render(), mark);
            EXPECT_EQ (d.outside, 0);
            if (state == HealthState::Idle)
                EXPECT_EQ (d.inside, 0);
            else
                EXPECT_GT (d.inside, 20);
        }
    }
}

// A source that is not delivering shows its last numbers, bars and history dimmed, still legible
// (in their colours), while its name and controls stay as they are.
TEST (MeterViewHealth, StalledReconnectingEndedAndErrorDimTheReadings)
{
    const auto brightness = [] (juce::Colour c) { return (int) c.getRed() + (int) c.getGreen() + (int) c.getBlue(); };

    for (const auto size : healthSizes)
    {
        LivelyStrip live (size, healthOf (HealthState::Live));
        const auto liveImage = live.render();
        const auto layout = live.strip.getLayout();
        const StripGeometry geometry (layout.bounds);

        // A bright pixel of each kind of reading in the live strip.
        const auto brightestIn = [&] (juce::Rectangle<int> region)
        {
            juce::Point<int> best { -1, -1 };
            int most = -1;
            region = region.getIntersection (liveImage.getBounds());
            for (int y = region.getY(); y < region.getBottom(); ++y)
                for (int x = region.getX(); x < region.getRight(); ++x)
                    if (const auto b = brightness (liveImage.getPixelAt (x, y)); b > most)
                        most = b, best = { x, y };
            return best;
        };
        const auto redIn = [&] (juce::Rectangle<int> region)
        {
            region = region.getIntersection (liveImage.getBounds());
            for (int y = region.getY(); y < region.getBottom(); ++y)
                for (int x = region.getX(); x < region.getRight(); ++x)
                    if (colourNear (liveImage.getPixelAt (x, y), red, 6))
                        return juce::Point<int> (x, y);
            return juce::Point<int> (-1, -1);
        };

        const std::pair<const char*, juce::Point<int>> probes[] = {
            { "M readout", redIn (geometry.readoutValueBox (0)) },
            { "M bar", redIn (layout.momentaryBar.getSmallestIntegerContainer()) },
            { "left channel bar", redIn (layout.channelBars[0].bar.getSmallestIntegerContainer()) },
            { "history", brightestIn (layout.history.getSmallestIntegerContainer()) },
        };

        for (const auto state : { HealthState::Stalled, HealthState::Reconnecting, HealthState::Ended, HealthState::Error })
        {
            SCOPED_TRACE (size.toString() + " " + getHealthWord (state));
            LivelyStrip frozen (size, healthOf (state, 1, "Read failed"));
            const auto image = frozen.render();

            for (const auto& [what, p] : probes)
            {
                if (p.x < 0)
                    continue;     // the compact strip may leave the history out
                const auto was = liveImage.getPixelAt (p.x, p.y), now = image.getPixelAt (p.x, p.y);
                EXPECT_LT (brightness (now), brightness (was) * 2 / 3) << what << " " << was.toString() << " -> " << now.toString();
                if (colourNear (was, red, 6))
                    EXPECT_GT (now.getRed(), now.getBlue() + 20) << what << " keeps its colour";
            }
            EXPECT_EQ (countNear (image, geometry.readoutValueBox (0), red, 6), 0) << "no live-looking red value";

            // The name, the control row and the frame are untouched: every changed pixel lies in
            // the mark or under the control row, and not in the panel's rounded lower corners.
            const auto above = juce::Rectangle<int> (0, 0, size.x, (int) layout.content.getY());
            const auto aboveMark = differingPixels (liveImage.getClippedImage (above), image.getClippedImage (above),
                                                    layout.healthMark.getSmallestIntegerContainer());
            EXPECT_EQ (aboveMark.outside, 0);
            EXPECT_EQ (differingPixels (liveImage, image, layout.content.getSmallestIntegerContainer()).outside, aboveMark.inside);
            for (const auto corner : { layout.panel.getBottomLeft(), layout.panel.getBottomRight() - juce::Point<float> (1.0f, 0.0f) })
                EXPECT_EQ (image.getPixelAt ((int) corner.x, (int) corner.y - 1), liveImage.getPixelAt ((int) corner.x, (int) corner.y - 1));
        }
    }
}

TEST (MeterViewHealth, RepaintsOnlyWhenTheHealthChanges)
{
    struct AreaProbe final : juce::CachedComponentImage
    {
        std::vector<juce::Rectangle<int>> areas;
        void paint (juce::Graphics&) override {}
        bool invalidateAll() override                              { areas.push_back ({ 0, 0, 1 << 20, 1 << 20 }); return false; }
        bool invalidate (const juce::Rectangle<int>& area) override { areas.push_back (area); return false; }
        void releaseResources() override {}
    };

    MeterViewComponent strip;
    strip.setBounds (0, 0, 440, 274);
    strip.setVisible (true);
    auto* probe = new AreaProbe();
    strip.setCachedComponentImage (probe);
    const auto mark = strip.getLayout().healthMark.getSmallestIntegerContainer();

    struct Step { SourceHealth health; int repaints; bool wholeStrip; };
    const Step steps[] = {
        { healthOf (HealthState::Idle), 0, false },                     // what a new strip already shows
        { healthOf (HealthState::Live), 1, false },                     // the mark appears
        { healthOf (HealthState::Live), 0, false },
        { healthOf (HealthState::Stalled), 1, true },                   // the readings dim
        { healthOf (HealthState::Reconnecting, 1), 1, false },          // both dim: only the mark
        { healthOf (HealthState::Reconnecting, 2), 1, false },
        { healthOf (HealthState::Live), 1, true },
    };

    for (size_t i = 0; i < std::size (steps); ++i)
    {
        SCOPED_TRACE ("step " + std::to_string (i) + " " + steps[i].health.getDisplayText().toStdString());
        probe->areas.clear();
        strip.setHealth (steps[i].health);
        EXPECT_EQ (strip.getHealth(), steps[i].health);
        if (steps[i].repaints == 0)
        {
            EXPECT_TRUE (probe->areas.empty());
            continue;
        }
        ASSERT_EQ ((int) probe->areas.size(), 1);
        if (steps[i].wholeStrip)
            EXPECT_TRUE (probe->areas[0].contains (strip.getLocalBounds()));
        else
            EXPECT_TRUE (mark.contains (probe->areas[0])) << probe->areas[0].toString();
    }
}

// With a target, the I readout is the programme's deviation in the verdict's colour, TP is judged
// by the target's limit, a compact strip keeps both, and the gold line marks the target's level.
TEST (MeterViewDrawing, ATargetShowsItsVerdictInFullAndCompactStrips)
{
    const auto within = MeterViewComponent::withinColour, near = MeterViewComponent::nearColour,
               beyond = MeterViewComponent::beyondColour;
    struct Case { Readings readings; juce::Colour integrated, truePeak; double deviation; };
    const Case cases[] {
        { { .integratedLufs = -23.2, .truePeakDb = -3.0 }, within, within, -0.2 },
        { { .integratedLufs = -22.0, .truePeakDb = -3.0 }, near,   within, 1.0 },
        { { .integratedLufs = -20.0, .truePeakDb = -0.5 }, beyond, beyond, 3.0 },
    };
    const auto readout = static_cast<size_t> (StripLayout::Reading::integrated);
    const auto truePeak = static_cast<size_t> (StripLayout::Reading::truePeak);

    for (const auto& c : cases)
        for (const auto size : { juce::Point { 886, 554 }, juce::Point { 217, 134 } })
        {
            SCOPED_TRACE (juce::String (c.readings.integratedLufs) + " in " + size.toString());
            ShownStrip shown (size.x, size.y, c.readings);
            shown.strip.setTarget (LoudnessTargets::findPreset ("ebu-r128"));
            const auto verdict = shown.strip.getVerdict();
            ASSERT_TRUE (verdict.has_value() && verdict->deviationLu.has_value());
            EXPECT_NEAR (*verdict->deviationLu, c.deviation, 1e-9);

            const auto image = renderComponent (shown.strip);
            const auto layout = shown.strip.getLayout();
            ASSERT_TRUE (layout.readouts[readout].shown && layout.readouts[truePeak].shown);
            const auto box = [&] (size_t i) { return layout.readouts[i].value.expanded (1.0f).getSmallestIntegerContainer(); };
            for (const auto& [i, expected] : { std::pair { readout, c.integrated }, std::pair { truePeak, c.truePeak } })
                for (const auto colour : { within, near, beyond })
                {
                    if (colour == expected)
                        EXPECT_GE (countNear (image, box (i), colour, 6), 8) << i;
                    else
                        EXPECT_EQ (countNear (image, box (i), colour, 6), 0) << i << " " << colour.toString();
                }
        }

    // The gold line moves to the target's level; without one it is back at -23.
    ShownStrip silent (886, 554, {});
    silent.strip.setTarget (LoudnessTargets::findPreset ("atsc-a85"));
    const auto& m = StripGeometry (silent.strip.getLocalBounds().toFloat()).momentaryBar;
    const auto goldOverWell = well.interpolatedWith (MeterViewComponent::targetLineColour, 0.6f);
    const auto at = [&] (double level) { return renderComponent (silent.strip).getPixelAt ((int) m.getCentreX(), (int) StripGeometry::rowOf (m, level)); };
    EXPECT_TRUE (colourNear (at (-24.0), goldOverWell, 4)) << at (-24.0).toString();
    EXPECT_TRUE (colourNear (at (-23.0), well, 4)) << at (-23.0).toString();
    EXPECT_EQ (silent.strip.getHistory().getTargetLevel(), -24.0f);

    silent.strip.setTarget (std::nullopt);
    EXPECT_TRUE (colourNear (at (-23.0), goldOverWell, 4));
    EXPECT_FALSE (silent.strip.getVerdict().has_value());
}

// A stream's ad break shows as "AD" in the header while it runs, then as the last break's
// deviation from its programme; only the name's box changes for it.
TEST (MeterViewBreaks, AnAdMarkWhileABreakRunsThenTheLastDeviation)
{
    const auto feed = [] (LoudnessAnalyzer& analyzer, float level, double seconds)
    {
        std::vector<float> block ((size_t) (seconds * 48000.0) * 2);
        for (size_t i = 0; i < block.size(); ++i)
            block[i] = level * (float) std::sin (2.0 * juce::MathConstants<double>::pi * 997.0 * (double) (i / 2) / 48000.0);
        analyzer.pushSamples (block.data(), block.size() / 2);
        while (analyzer.drainAndProcess (4800) > 0) {}
    };

    for (const auto size : healthSizes)
    {
        SCOPED_TRACE (size.toString());
        LoudnessAnalyzer plain, withBreak;
        MeterViewComponent plainStrip, breakStrip;
        for (auto* analyzer : { &plain, &withBreak })
            ASSERT_TRUE (analyzer->init (48000, 2));
        for (auto* strip : { &plainStrip, &breakStrip })
        {
            strip->setSize (size.x, size.y);
            strip->setSourceName ("Programme #1");
        }
        plainStrip.setAnalyzer (&plain);
        breakStrip.setAnalyzer (&withBreak);

        const auto feedBoth = [&] (float level, double seconds)
        {
            feed (plain, level, seconds);
            feed (withBreak, level, seconds);
            plainStrip.refreshFromAnalyzer();
            breakStrip.refreshFromAnalyzer();
        };

        feedBoth (0.05f, 2.0);
        EXPECT_EQ (breakStrip.getBreakMarkText(), "");
        withBreak.markBreak ({ BreakMark::Kind::start });
        feedBoth (0.2f, 2.0);
        EXPECT_EQ (breakStrip.getBreakMarkText(), "AD");

        const auto name = breakStrip.getLayout().nameText.getSmallestIntegerContainer();
        auto d = differingPixels (renderComponent (plainStrip), renderComponent (breakStrip), name);
        EXPECT_GT (d.inside, 20);
        EXPECT_EQ (d.outside, 0);

        withBreak.markBreak ({ BreakMark::Kind::end });
        feedBoth (0.05f, 1.0);
        BreakReport report;
        ASSERT_TRUE (withBreak.getBreaks().readBreak (1, report));
        EXPECT_EQ (breakStrip.getBreakMarkText(), "AD +" + juce::String (report.deltaLu(), 1) + " LU");   // without the unit where narrow
        EXPECT_GT (report.deltaLu(), MeterViewComponent::breakToleranceLu);
        d = differingPixels (renderComponent (plainStrip), renderComponent (breakStrip), name);
        EXPECT_GT (d.inside, 20);
        EXPECT_EQ (d.outside, 0);
    }
}

// "Custom..." in the target choice asks for a target typed as on the command line; what it takes
// becomes the choice's custom entry, and what is not a target changes nothing.
TEST (MeterViewTargets, ATypedCustomTargetBecomesTheChoicesCustomEntry)
{
    MeterViewComponent strip;
    strip.setSize (440, 274);
    auto& choice = halvarin::test::findChild<juce::ComboBox> (strip, MeterViewComponent::targetChoiceId);
    bool offered = false;
    for (int i = 0; i < choice.getNumItems(); ++i)
        offered = offered || choice.getItemText (i) == "Custom...";
    EXPECT_TRUE (offered);

    juce::String error;
    ASSERT_TRUE (strip.applyCustomTarget (" -16:1.5:-2 ", error)) << error;
    ASSERT_TRUE (strip.getTarget().has_value());
    EXPECT_EQ (strip.getTarget()->targetLufs, -16.0);
    EXPECT_EQ (strip.getTarget()->toleranceLu, 1.5);
    EXPECT_EQ (strip.getTarget()->maxTruePeakDbtp, -2.0);
    EXPECT_EQ (choice.getText(), "Custom -16:1.5:-2");

    for (const auto* bad : { "loud", "-16:0", "" })
    {
        EXPECT_FALSE (strip.applyCustomTarget (bad, error)) << bad;
        EXPECT_FALSE (error.isEmpty()) << bad;
        EXPECT_EQ (strip.getTarget()->targetLufs, -16.0) << bad;
        EXPECT_EQ (choice.getText(), "Custom -16:1.5:-2") << bad;
    }
}
