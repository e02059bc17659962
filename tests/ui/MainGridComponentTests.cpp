#include "ui/MainGridComponent.h"
#include "UiTestHelpers.h"
#include "tests/support/AlsaTestDevice.h"
#include "tests/support/LocalHttpServer.h"
#include "tests/support/MediaMaker.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <vector>

using halvarin::test::AlsaTestDevice;
using halvarin::test::click;
using halvarin::test::colourNear;
using halvarin::test::controlsOf;
using halvarin::test::findChild;
using halvarin::test::countNear;
using halvarin::test::dispatchUntil;
using halvarin::test::renderComponent;
using Rect = juce::Rectangle<int>;

namespace
{
    /** A grid in a 900 x 650 window whose default input is a test capture device. */
    struct GridOnTestDevices
    {
        explicit GridOnTestDevices (std::function<void (GridOnTestDevices&, SourceRegistry&)> addInitialSources = nullptr)
            : grid (addInitialSources == nullptr ? MainGridComponent::InitialSources()
                                                 : [this, addInitialSources] (SourceRegistry& r)
                                                   {
                                                       addInitialSources (*this, r);
                                                       return std::vector<std::optional<LoudnessTarget>> {};
                                                   })
        {
            grid.setSize (900, 650);
        }

        // Declared first: created before the grid's device managers, destroyed after them.
        AlsaTestDevice devices { { { "Halvarin Grid Stereo", -23.0 },
                                   { "Halvarin Grid Mono", -30.0, 1, 44100 },
                                   { "Halvarin Grid Unplugged", -23.0, 2, 48000, 1000.0, false } },
                                 0 };
        MainGridComponent grid;

        MeterViewComponent& meter (int i)       { return *grid.getMeter (i); }
        const LoudnessSource& source (int i)          { return *grid.getRegistry().getSource (i); }

        juce::TextButton& addButton()           { return findChild<juce::TextButton> (grid, MainGridComponent::addButtonId); }
        juce::TextButton& removeButton()        { return findChild<juce::TextButton> (grid, MainGridComponent::removeButtonId); }
        juce::TextButton& resetButton()         { return findChild<juce::TextButton> (grid, MainGridComponent::resetButtonId); }

        void press (juce::TextButton& button, int times = 1)
        {
            for (int i = 0; i < times; ++i)
            {
                button.triggerClick();
                juce::MessageManager::getInstance()->runDispatchLoopUntil (20);
            }
        }

        /** What the user does by picking an entry of a strip's device list. */
        void pickDevice (int stripIndex, const juce::String& name)
        {
            auto& combo = controlsOf (meter (stripIndex)).device;
            for (int item = 0; item < combo.getNumItems(); ++item)
                if (combo.getItemText (item) == name)
                    combo.setSelectedItemIndex (item, juce::sendNotificationSync);
        }

        void expectStripsMatchSources()
        {
            ASSERT_EQ (grid.getNumMeters(), grid.getRegistry().getSourceCount());
            for (int i = 0; i < grid.getNumMeters(); ++i)
            {
                EXPECT_EQ (meter (i).sourceIndex, i);
                EXPECT_EQ (meter (i).getAnalyzer(), &source (i).getAnalyzer());
                EXPECT_EQ (meter (i).getParentComponent(), &grid);
                EXPECT_TRUE (meter (i).isVisible());
            }
        }
    };
}

TEST (MainGrid, CalculateGrid)
{
    const std::pair<int, MainGridComponent::GridShape> cases[] = {
        { -1, { 1, 1 } }, { 0, { 1, 1 } }, { 1, { 1, 1 } }, { 2, { 2, 1 } }, { 3, { 2, 2 } }, { 4, { 2, 2 } },
        { 5, { 3, 2 } }, { 6, { 3, 2 } }, { 7, { 3, 3 } }, { 9, { 3, 3 } }, { 10, { 4, 3 } }, { 12, { 4, 3 } },
        { 13, { 4, 4 } }, { 16, { 4, 4 } }, { 17, { 5, 4 } }, { 26, { 6, 5 } }, { 100, { 10, 10 } },
    };
    for (const auto& [count, shape] : cases)
    {
        const auto got = MainGridComponent::calculateGrid (count);
        EXPECT_EQ (got, shape) << count << " gives " << got.columns << " x " << got.rows;
    }
}

TEST (MainGrid, StartsWithOneStripOnTheDefaultInput)
{
    GridOnTestDevices t;
    auto& grid = t.grid;

    ASSERT_EQ (grid.getNumMeters(), 1);
    t.expectStripsMatchSources();
    auto& strip = t.meter (0);
    EXPECT_EQ (strip.getSourceName(), t.devices.getDefaultName() + " #1");
    EXPECT_FALSE (strip.isStreamMode());
    EXPECT_EQ (controlsOf (strip).device.getNumItems(), grid.getRegistry().getAvailableInputDevices().size());
    EXPECT_EQ (controlsOf (strip).device.getText(), t.devices.getDefaultName());

    EXPECT_EQ (t.addButton().getBounds(), Rect (6, 616, 30, 30));
    EXPECT_EQ (t.removeButton().getBounds(), Rect (39, 616, 30, 30));
    EXPECT_EQ (t.resetButton().getBounds(), Rect (75, 616, 60, 30));
    EXPECT_EQ (t.removeButton().getButtonText(), juce::String (juce::CharPointer_UTF8 ("\xe2\x88\x92")));
    EXPECT_EQ (strip.getBounds(), Rect (7, 51, 886, 554));

    // The 2 Hz refresh hands the strip its source's format.
    grid.refreshStrips();
    EXPECT_EQ (controlsOf (strip).channelConfig.getText(), "STEREO");
    EXPECT_EQ (controlsOf (strip).sampleRate.getText(), "48000Hz");
}

TEST (MainGrid, AddAndRemoveLayOutEveryStrip)
{
    GridOnTestDevices t;
    auto& grid = t.grid;

    t.press (t.addButton(), 3);
    ASSERT_EQ (grid.getNumMeters(), 4);
    t.expectStripsMatchSources();
    const Rect four[] = { { 7, 51, 440, 274 }, { 453, 51, 440, 274 }, { 7, 331, 440, 274 }, { 453, 331, 440, 274 } };
    for (int i = 0; i < 4; ++i)
    {
        EXPECT_EQ (t.meter (i).getBounds(), four[i]) << i;
        EXPECT_EQ (t.meter (i).getSourceName(), t.devices.getDefaultName() + " #" + juce::String (i + 1));
    }

    t.press (t.addButton());
    ASSERT_EQ (grid.getNumMeters(), 5);
    EXPECT_EQ (t.meter (2).getBounds(), Rect (602, 51, 291, 274));
    EXPECT_EQ (t.meter (4).getBounds(), Rect (304, 331, 291, 274)) << "3 x 2, row-major";

    // "−" always removes the last source; the rest keep their places.
    t.press (t.removeButton());
    ASSERT_EQ (grid.getNumMeters(), 4);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ (t.meter (i).getBounds(), four[i]) << i;

    t.press (t.removeButton());
    ASSERT_EQ (grid.getNumMeters(), 3);
    t.expectStripsMatchSources();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ (t.meter (i).getBounds(), four[i]) << "2 x 2 with the last cell empty";

    t.press (t.removeButton(), 3);
    ASSERT_EQ (grid.getNumMeters(), 1) << "the last source is never removed";
    EXPECT_EQ (grid.getRegistry().getSourceCount(), 1);
    EXPECT_EQ (t.meter (0).getBounds(), Rect (7, 51, 886, 554));

    // A window too small for its bands squeezes the strips to nothing, never below.
    grid.setSize (60, 50);
    EXPECT_GE (t.meter (0).getWidth(), 0);
    EXPECT_GE (t.meter (0).getHeight(), 0);
}

namespace
{
    /** What a strip holds of its own: the strip itself, its analyzer and its recorded history. */
    struct StripState
    {
        explicit StripState (MeterViewComponent& m)
            : strip (&m), analyzer (m.getAnalyzer()), historyCount (m.getHistory().getCount())
        {
            for (int slot = 0; slot < historyCount; ++slot)
                history.push_back (m.getHistory().getPoint (slot));
        }

        /** The same strip with the same record (the strips' timers may have added to it). */
        void expectKeptBy (MeterViewComponent& m) const
        {
            EXPECT_EQ (&m, strip);
            EXPECT_EQ (m.getAnalyzer(), analyzer);
            ASSERT_GE (m.getHistory().getCount(), historyCount) << "the history restarted";
            for (int slot = 0; slot < historyCount; ++slot)
            {
                const auto p = m.getHistory().getPoint (slot);
                const auto& q = history[(size_t) slot];
                EXPECT_TRUE (p.momentary == q.momentary && p.shortTerm == q.shortTerm && p.integrated == q.integrated) << "slot " << slot;
            }
        }

        MeterViewComponent* strip;
        const LoudnessAnalyzer* analyzer;
        int historyCount;
        std::vector<HistoryGraph::Point> history;
    };
}

// "+" appends one strip and "−" takes only the last one away: every other strip stays, with the
// history it has recorded, its analyzer and its device list's selection.
TEST (MainGrid, AddingOrRemovingASourceKeepsEveryOtherStrip)
{
    GridOnTestDevices t;
    auto& grid = t.grid;
    t.press (t.addButton());
    ASSERT_EQ (grid.getNumMeters(), 2);

    const auto recordHistory = [&]
    {
        for (int i = 0; i < grid.getNumMeters(); ++i)
            for (int tick = 0; tick < 30 * MeterViewComponent::ticksPerHistorySample; ++tick)
                t.meter (i).refreshFromAnalyzer();
    };
    recordHistory();
    const StripState first (t.meter (0)), second (t.meter (1));
    ASSERT_GE (first.historyCount, 30);

    // A device list emptied here is read afresh by "+", as every device strip's is.
    controlsOf (t.meter (0)).device.clear (juce::dontSendNotification);
    t.press (t.addButton());
    ASSERT_EQ (grid.getNumMeters(), 3);
    t.expectStripsMatchSources();
    first.expectKeptBy (t.meter (0));
    second.expectKeptBy (t.meter (1));
    EXPECT_EQ (t.meter (2).getHistory().getCount(), 0) << "the new strip starts its own";
    EXPECT_EQ (controlsOf (t.meter (0)).device.getNumItems(), grid.getRegistry().getAvailableInputDevices().size());
    EXPECT_EQ (controlsOf (t.meter (0)).device.getText(), t.source (0).getName());

    recordHistory();
    const StripState firstAgain (t.meter (0)), secondAgain (t.meter (1));
    t.press (t.removeButton());
    ASSERT_EQ (grid.getNumMeters(), 2);
    t.expectStripsMatchSources();
    firstAgain.expectKeptBy (t.meter (0));
    secondAgain.expectKeptBy (t.meter (1));
}

TEST (MainGrid, StripChoicesBecomeRegistryOperations)
{
    GridOnTestDevices t;
    auto& grid = t.grid;
    t.press (t.addButton());
    ASSERT_EQ (grid.getNumMeters(), 2);

    // A device picked in strip 2: the source reopens on it with a fresh analyzer, the strip follows.
    const auto* before = &t.source (1).getAnalyzer();
    t.pickDevice (1, t.devices.getName (1));
    EXPECT_EQ (t.source (1).getName(), t.devices.getName (1));
    EXPECT_NE (&t.source (1).getAnalyzer(), before);
    EXPECT_EQ (t.meter (1).getAnalyzer(), &t.source (1).getAnalyzer());
    EXPECT_EQ (t.meter (1).getSourceName(), t.devices.getName (1) + " #2");
    grid.refreshStrips();
    EXPECT_EQ (controlsOf (t.meter (1)).channelConfig.getText(), "MONO");
    EXPECT_EQ (controlsOf (t.meter (1)).sampleRate.getText(), "44100Hz");

    // A device that does not open still names the strip as asked.
    t.pickDevice (0, t.devices.getName (2));
    EXPECT_EQ (t.meter (0).getSourceName(), t.devices.getName (2) + " #1");
    EXPECT_EQ (t.meter (0).getAnalyzer(), &t.source (0).getAnalyzer());

    // Stream mode: the source waits for a URL, the strip keeps its name and gets the new analyzer.
    before = &t.source (1).getAnalyzer();
    controlsOf (t.meter (1)).sourceType.setSelectedId (2, juce::sendNotificationSync);
    EXPECT_EQ (t.source (1).getType(), SourceType::Stream);
    EXPECT_EQ (t.source (1).getName(), "Stream (no URL)");
    EXPECT_NE (&t.source (1).getAnalyzer(), before);
    EXPECT_EQ (t.meter (1).getAnalyzer(), &t.source (1).getAnalyzer());
    EXPECT_EQ (t.meter (1).getSourceName(), t.devices.getName (1) + " #2");
    grid.refreshStrips();
    EXPECT_EQ (controlsOf (t.meter (1)).channelConfig.getText(), "NONE");
    EXPECT_EQ (controlsOf (t.meter (1)).sampleRate.getText(), "---");

    // Another source leaves the stream strip as it is: its name, its kind, its analyzer.
    const auto* streamStrip = &t.meter (1);
    t.press (t.addButton());
    EXPECT_EQ (&t.meter (1), streamStrip);
    EXPECT_EQ (t.meter (1).getSourceName(), t.devices.getName (1) + " #2");
    EXPECT_TRUE (t.meter (1).isStreamMode());
    EXPECT_EQ (t.meter (1).getAnalyzer(), &t.source (1).getAnalyzer());
    t.press (t.removeButton());

    // Back to device mode: the default input, and every device strip's list re-read.
    controlsOf (t.meter (0)).device.clear (juce::dontSendNotification);
    controlsOf (t.meter (1)).sourceType.setSelectedId (1, juce::sendNotificationSync);
    EXPECT_EQ (t.source (1).getType(), SourceType::Device);
    EXPECT_EQ (t.source (1).getName(), t.devices.getDefaultName());
    EXPECT_EQ (t.meter (1).getAnalyzer(), &t.source (1).getAnalyzer());
    EXPECT_EQ (controlsOf (t.meter (1)).device.getText(), t.devices.getDefaultName());
    EXPECT_GT (controlsOf (t.meter (0)).device.getNumItems(), 0);
    if (t.source (0).getName() == "No Device")
        EXPECT_EQ (controlsOf (t.meter (0)).device.getSelectedItemIndex(), -1) << "\"No Device\" selects nothing";
    else
        EXPECT_EQ (controlsOf (t.meter (0)).device.getText(), t.source (0).getName());
}

// A video page typed into a strip: the strip says it resolves at once and takes the outcome as
// its name when the resolution reports, through the message loop, while the window stays live.
TEST (MainGrid, AVideoPageStripShowsItsResolutionAndThenItsOutcome)
{
    GridOnTestDevices t;
    auto& grid = t.grid;
    t.press (t.addButton());
    controlsOf (t.meter (1)).sourceType.setSelectedId (2, juce::sendNotificationSync);

    const auto submit = [&] (const juce::String& url)
    {
        controlsOf (t.meter (1)).url.setText (url);
        click (controlsOf (t.meter (1)).connect);
    };
    const auto waitForOutcome = [&] { dispatchUntil ([&] { return ! grid.getRegistry().isResolving (1); }); };

    const juce::String page = "https://www.youtube.com/watch?v=abc";
    {
        const halvarin::test::StandInYtDlp ytDlp ("sleep 1\necho 'ERROR: video unavailable' >&2\nexit 1");
        submit (page);
        EXPECT_EQ (t.meter (1).getSourceName(), "Stream #2 YouTube: resolving...");
        EXPECT_EQ (t.meter (1).getAnalyzer(), &t.source (1).getAnalyzer());
        waitForOutcome();
        EXPECT_TRUE (t.meter (1).getSourceName().startsWith ("YouTube error: yt-dlp failed (exit=1)"))
            << t.meter (1).getSourceName();
    }

    {
        const halvarin::test::StandInYtDlp ytDlp ("echo 'http://127.0.0.1:9/media/index.m3u8'");
        submit (page);
        EXPECT_EQ (t.meter (1).getSourceName(), "Stream #2 YouTube: resolving...");
        waitForOutcome();
        EXPECT_EQ (t.meter (1).getSourceName(), "Stream #2 " + page);
        EXPECT_EQ (t.source (1).getName(), "YouTube: " + page);
        EXPECT_TRUE (t.source (1).isActive());
    }
}

namespace
{
    /** A recorded programme whose level steps (-20, -26, -23 dBFS, 997 Hz stereo AAC, 8 s each)
        as HLS VOD, and ffmpeg's own integrated loudness of the same playlist. */
    struct LevelStepProgramme
    {
        LevelStepProgramme()
        {
            const auto playlist = dir / "hls/index.m3u8";
            const auto programme = halvarin::test::tone (3 * stepSeconds, 2,
                                                         halvarin::test::steppedToneExpression ({ { -20.0, stepSeconds },
                                                                                                  { -26.0, stepSeconds },
                                                                                                  { -23.0, stepSeconds } }));
            halvarin::test::Reference measured;
            made = halvarin::test::makeHlsVod (playlist, programme, 2.0)
                && halvarin::test::measureWithFfmpeg (playlist.getFullPathName(), measured);
            reference = measured.integrated;
        }

        static constexpr double stepSeconds = 8.0;
        halvarin::test::TempDir dir { "halvarin_level_steps" };
        bool made = false;
        double reference = 0.0;
    };
}

// A strip given the URL of a recorded programme reaches ffmpeg's whole-programme value once it
// has played (the metering clock sped up), having measured every frame and dropped none.
TEST (MainGrid, AStripReachesTheWholeProgrammeValueOfARecordedStream)
{
    LevelStepProgramme programme;
    ASSERT_TRUE (programme.made);
    ASSERT_LT (programme.reference, -20.0);
    halvarin::test::LocalHttpServer server { programme.dir.getFile() };
    ASSERT_TRUE (server.isRunning());

    GridOnTestDevices t;
    auto& registry = t.grid.getRegistry();
    registry.getMeteringClock().setSpeed (20.0);
    controlsOf (t.meter (0)).sourceType.setSelectedId (2, juce::sendNotificationSync);
    controlsOf (t.meter (0)).url.setText (server.url ("hls/index.m3u8"));
    click (controlsOf (t.meter (0)).connect);

    const auto& analyzer = t.source (0).getAnalyzer();
    const auto programmeFrames = (uint64_t) (3 * LevelStepProgramme::stepSeconds * 48000.0);
    uint64_t measured = 0;
    for (int waited = 0, still = 0; waited < 60000 && still < 3000; waited += 50)
    {
        juce::MessageManager::getInstance()->runDispatchLoopUntil (50);
        const auto now = registry.getMeteringClock().getFramesMeasured (analyzer);
        still = now == measured ? still + 50 : 0;
        measured = now;
        if (measured >= programmeFrames && analyzer.getFifoFrameCount() == 0)
            break;
    }
    juce::MessageManager::getInstance()->runDispatchLoopUntil (200);

    EXPECT_NEAR ((double) measured, (double) programmeFrames, 48000.0 * 0.1) << "every frame, once";
    EXPECT_EQ (analyzer.getDroppedFrameCount(), 0u);
    EXPECT_NEAR (t.meter (0).getCachedReadings().integratedLufs, programme.reference, 0.2);
}

TEST (MainGrid, ResetRestartsEveryAnalyzerAndHistory)
{
    GridOnTestDevices t;
    auto& grid = t.grid;
    t.press (t.addButton(), 2);
    ASSERT_EQ (grid.getNumMeters(), 3);

    for (int i = 0; i < 3; ++i)
    {
        // Marks that no measurement of a sine can produce: only a reset removes them.
        // This test stands in for the measuring thread.
        auto& analyzer = const_cast<LoudnessAnalyzer&> (t.source (i).getAnalyzer());
        auto marked = analyzer.getReadings();
        marked.maxMomentaryLufs = 5.0;
        marked.loudnessRange = 99.0;
        analyzer.publishReadings (marked);
        for (int k = 0; k < 6; ++k)
            t.meter (i).refreshFromAnalyzer();
        ASSERT_GE (t.meter (i).getHistory().getCount(), 2);
        ASSERT_EQ (t.meter (i).getCachedReadings().maxMomentaryLufs, 5.0);
    }

    // Straight from the click (the button tells its own onClick after the grid), before any
    // strip timer copies the running measurement again.
    struct AfterReset { double analyzerMax, analyzerRange; int historyCount; double stripMax; };
    std::vector<AfterReset> seen;
    t.resetButton().onClick = [&]
    {
        for (int i = 0; i < 3; ++i)
            seen.push_back ({ t.source (i).getAnalyzer().getReadings().maxMomentaryLufs, t.source (i).getAnalyzer().getReadings().loudnessRange,
                              t.meter (i).getHistory().getCount(), t.meter (i).getCachedReadings().maxMomentaryLufs });
    };
    t.press (t.resetButton());
    ASSERT_EQ (seen.size(), 3u);

    for (int i = 0; i < 3; ++i)
    {
        SCOPED_TRACE (i);
        EXPECT_LT (seen[(size_t) i].analyzerMax, 0.0);
        EXPECT_LT (seen[(size_t) i].analyzerRange, 50.0);
        EXPECT_EQ (seen[(size_t) i].historyCount, 0);
        EXPECT_EQ (seen[(size_t) i].stripMax, LoudnessAnalyzer::noValue);
    }
    EXPECT_EQ (grid.getNumMeters(), 3);
}

TEST (MainGrid, PaintsItsBandsTitleAndButtons)
{
    GridOnTestDevices t;
    const auto image = renderComponent (t.grid);

    EXPECT_EQ (image.getPixelAt (600, 20), MainGridComponent::headerColour);
    EXPECT_EQ (image.getPixelAt (600, 44), MainGridComponent::separatorColour);
    EXPECT_EQ (image.getPixelAt (600, 48), MainGridComponent::gridBackgroundColour);
    EXPECT_EQ (image.getPixelAt (600, 612), MainGridComponent::separatorColour);
    EXPECT_EQ (image.getPixelAt (600, 630), MainGridComponent::footerColour);
    EXPECT_EQ (image.getPixelAt (3, 300), MainGridComponent::gridBackgroundColour);

    // "HALVARIN" left in the header, from x 14.
    EXPECT_GT (countNear (image, { 14, 10, 100, 24 }, MainGridComponent::titleTextColour, 10), 30);
    EXPECT_EQ (countNear (image, { 0, 0, 14, 44 }, MainGridComponent::titleTextColour, 60), 0);

    // Faces and texts of the three buttons (the look-and-feel shades faces a little).
    EXPECT_TRUE (colourNear (image.getPixelAt (10, 620), MainGridComponent::gridButtonColour, 12));
    EXPECT_TRUE (colourNear (image.getPixelAt (43, 620), MainGridComponent::gridButtonColour, 12));
    EXPECT_TRUE (colourNear (image.getPixelAt (79, 620), MainGridComponent::resetButtonColour, 12));
    EXPECT_GT (countNear (image, { 6, 616, 30, 30 }, MainGridComponent::addButtonTextColour, 30), 3);
    EXPECT_GT (countNear (image, { 39, 616, 30, 30 }, MainGridComponent::gridButtonTextColour, 30), 3);
    EXPECT_GT (countNear (image, { 75, 616, 60, 30 }, MainGridComponent::gridButtonTextColour, 30), 10);
}

//==============================================================================
TEST (MainGrid, InitialSourcesTakeThePlaceOfTheDefaultInputInTheirOrder)
{
    GridOnTestDevices t ([] (GridOnTestDevices& self, SourceRegistry& registry)
    {
        registry.addDeviceSource (self.devices.getName (1));
        registry.addStreamSource ({});
        registry.addDeviceSource (self.devices.getName (0));
    });

    ASSERT_EQ (t.grid.getNumMeters(), 3);
    t.expectStripsMatchSources();
    EXPECT_EQ (t.meter (0).getSourceName(), t.devices.getName (1) + " #1");
    EXPECT_EQ (t.meter (1).getSourceName(), "Stream #2 Stream (no URL)");
    EXPECT_TRUE (t.meter (1).isStreamMode());
    EXPECT_EQ (controlsOf (t.meter (1)).device.getNumItems(), 0) << "stream strips get no device list";
    EXPECT_EQ (t.meter (2).getSourceName(), t.devices.getName (0) + " #3");
    EXPECT_EQ (t.meter (2).getBounds(), Rect (7, 331, 440, 274)) << "laid out as three strips";

    t.grid.refreshStrips();
    EXPECT_EQ (controlsOf (t.meter (0)).channelConfig.getText(), "MONO");
    EXPECT_EQ (controlsOf (t.meter (2)).channelConfig.getText(), "STEREO");
}

TEST (MainGrid, InitialSourcesThatAddNothingLeaveTheDefaultInput)
{
    int calls = 0;
    GridOnTestDevices t ([&calls] (GridOnTestDevices&, SourceRegistry&) { ++calls; });

    EXPECT_EQ (calls, 1);
    ASSERT_EQ (t.grid.getNumMeters(), 1);
    t.expectStripsMatchSources();
    EXPECT_EQ (t.meter (0).getSourceName(), t.devices.getDefaultName() + " #1");
}

// Every strip shows its own source's health, from the moment it is built and on every refresh,
// in the mark at the right of its header.
TEST (MainGrid, EachStripShowsItsSourcesHealth)
{
    GridOnTestDevices t ([] (GridOnTestDevices& self, SourceRegistry& registry)
    {
        registry.addDeviceSource (self.devices.getName (0));
        registry.addStreamSource ({});
        registry.addDeviceSource (self.devices.getName (2));      // does not open
    });
    auto& registry = t.grid.getRegistry();
    ASSERT_EQ (t.grid.getNumMeters(), 3);

    // The registry's supervisor judges on the message loop; the strips take its word on refresh.
    using enum HealthState;
    const auto judged = [&] (const std::array<HealthState, 3>& states)
    {
        return dispatchUntil ([&] { for (int i = 0; i < 3; ++i)
                                        if (registry.getHealth (i).state != states[(size_t) i])
                                            return false;
                                    return true; }, 10000);
    };

    const auto expectHealthShown = [&] (const char* when, const std::array<HealthState, 3>& states)
    {
        SCOPED_TRACE (when);
        t.grid.refreshStrips();
        const auto image = renderComponent (t.grid);
        for (int i = 0; i < 3; ++i)
        {
            const auto expected = states[(size_t) i];
            EXPECT_EQ (t.meter (i).getHealth().state, expected) << "strip " << i;

            const auto mark = t.meter (i).getLayout().healthMark.getSmallestIntegerContainer() + t.meter (i).getPosition();
            const auto markInk = countNear (image, mark, juce::Colour (SourceHealth { expected }.getColourArgb()), 12);
            if (expected == Idle)
                EXPECT_EQ (markInk, 0) << "strip " << i << ": idle shows no mark";
            else
                EXPECT_GT (markInk, 20) << "strip " << i << " " << getHealthWord (expected);
        }
    };

    // Nothing judged yet: no strip shows a mark it has not been given.
    expectHealthShown ("as built", { Idle, Idle, Idle });

    // The unplugged device never opened: like a stream without URL, it has no producer to judge.
    ASSERT_TRUE (judged ({ Live, Idle, Idle })) << registry.getHealth (0).getDisplayText() << " / "
                                                << registry.getHealth (2).getDisplayText();
    expectHealthShown ("once judged", { Live, Idle, Idle });

    // A source that changes kind is shown in its new state on the next refresh.
    controlsOf (t.meter (0)).sourceType.setSelectedId (2, juce::sendNotificationSync);
    controlsOf (t.meter (1)).sourceType.setSelectedId (1, juce::sendNotificationSync);
    ASSERT_TRUE (judged ({ Idle, Live, Idle })) << registry.getHealth (0).getDisplayText() << " / "
                                                << registry.getHealth (1).getDisplayText();
    expectHealthShown ("after a change of kind", { Idle, Live, Idle });
}
