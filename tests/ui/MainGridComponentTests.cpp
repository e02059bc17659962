#include "ui/MainGridComponent.h"
#include "UiTestHelpers.h"
#include "tests/support/AlsaTestDevice.h"
#include "tests/support/LocalHttpServer.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

using halvarin::test::AlsaTestDevice;
using halvarin::test::colourNear;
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
            : grid (addInitialSources == nullptr ? std::function<void (SourceRegistry&)>()
                                                 : [this, addInitialSources] (SourceRegistry& r) { addInitialSources (*this, r); })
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
        LoudnessSource& source (int i)          { return *grid.getRegistry().getSource (i); }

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
            auto& combo = meter (stripIndex).getDeviceCombo();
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
                EXPECT_EQ (meter (i).getAnalyzer(), source (i).analyzer.get());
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
    EXPECT_EQ (strip.getDeviceCombo().getNumItems(), grid.getRegistry().getAvailableInputDevices().size());
    EXPECT_EQ (strip.getDeviceCombo().getText(), t.devices.getDefaultName());

    EXPECT_EQ (grid.getAddButton().getBounds(), Rect (6, 616, 30, 30));
    EXPECT_EQ (grid.getRemoveButton().getBounds(), Rect (39, 616, 30, 30));
    EXPECT_EQ (grid.getResetButton().getBounds(), Rect (75, 616, 60, 30));
    EXPECT_EQ (grid.getRemoveButton().getButtonText(), juce::String (juce::CharPointer_UTF8 ("\xe2\x88\x92")));
    EXPECT_EQ (strip.getBounds(), Rect (7, 51, 886, 554));

    // The 2 Hz refresh hands the strip its source's format.
    grid.refreshStrips();
    EXPECT_EQ (strip.getChannelConfigLabel().getText(), "STEREO");
    EXPECT_EQ (strip.getSampleRateLabel().getText(), "48000Hz");
}

TEST (MainGrid, AddAndRemoveRebuildEveryStripAndTheLayout)
{
    GridOnTestDevices t;
    auto& grid = t.grid;

    t.press (grid.getAddButton(), 3);
    ASSERT_EQ (grid.getNumMeters(), 4);
    t.expectStripsMatchSources();
    const Rect four[] = { { 7, 51, 440, 274 }, { 453, 51, 440, 274 }, { 7, 331, 440, 274 }, { 453, 331, 440, 274 } };
    for (int i = 0; i < 4; ++i)
    {
        EXPECT_EQ (t.meter (i).getBounds(), four[i]) << i;
        EXPECT_EQ (t.meter (i).getSourceName(), t.devices.getDefaultName() + " #" + juce::String (i + 1));
    }

    t.press (grid.getAddButton());
    ASSERT_EQ (grid.getNumMeters(), 5);
    EXPECT_EQ (t.meter (2).getBounds(), Rect (602, 51, 291, 274));
    EXPECT_EQ (t.meter (4).getBounds(), Rect (304, 331, 291, 274)) << "3 x 2, row-major";

    // "−" always removes the last source; the rest keep their places.
    t.press (grid.getRemoveButton());
    ASSERT_EQ (grid.getNumMeters(), 4);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ (t.meter (i).getBounds(), four[i]) << i;

    t.press (grid.getRemoveButton());
    ASSERT_EQ (grid.getNumMeters(), 3);
    t.expectStripsMatchSources();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ (t.meter (i).getBounds(), four[i]) << "2 x 2 with the last cell empty";

    t.press (grid.getRemoveButton(), 3);
    ASSERT_EQ (grid.getNumMeters(), 1) << "the last source is never removed";
    EXPECT_EQ (grid.getRegistry().getSourceCount(), 1);
    EXPECT_EQ (t.meter (0).getBounds(), Rect (7, 51, 886, 554));

    // A window too small for its bands squeezes the strips to nothing, never below.
    grid.setSize (60, 50);
    EXPECT_GE (t.meter (0).getWidth(), 0);
    EXPECT_GE (t.meter (0).getHeight(), 0);
}

TEST (MainGrid, StripChoicesBecomeRegistryOperations)
{
    GridOnTestDevices t;
    auto& grid = t.grid;
    t.press (grid.getAddButton());
    ASSERT_EQ (grid.getNumMeters(), 2);

    // A device picked in strip 2: the source reopens on it with a fresh analyzer, the strip follows.
    const auto* before = t.source (1).analyzer.get();
    t.pickDevice (1, t.devices.getName (1));
    EXPECT_EQ (t.source (1).displayName, t.devices.getName (1));
    EXPECT_NE (t.source (1).analyzer.get(), before);
    EXPECT_EQ (t.meter (1).getAnalyzer(), t.source (1).analyzer.get());
    EXPECT_EQ (t.meter (1).getSourceName(), t.devices.getName (1) + " #2");
    grid.refreshStrips();
    EXPECT_EQ (t.meter (1).getChannelConfigLabel().getText(), "MONO");
    EXPECT_EQ (t.meter (1).getSampleRateLabel().getText(), "44100Hz");

    // A device that does not open still names the strip as asked.
    t.pickDevice (0, t.devices.getName (2));
    EXPECT_EQ (t.meter (0).getSourceName(), t.devices.getName (2) + " #1");
    EXPECT_EQ (t.meter (0).getAnalyzer(), t.source (0).analyzer.get());

    // Stream mode: the source waits for a URL, the strip keeps its name and gets the new analyzer.
    before = t.source (1).analyzer.get();
    t.meter (1).getSourceTypeCombo().setSelectedId (2, juce::sendNotificationSync);
    EXPECT_EQ (t.source (1).type, SourceType::Stream);
    EXPECT_EQ (t.source (1).displayName, "Stream (no URL)");
    EXPECT_NE (t.source (1).analyzer.get(), before);
    EXPECT_EQ (t.meter (1).getAnalyzer(), t.source (1).analyzer.get());
    EXPECT_EQ (t.meter (1).getSourceName(), t.devices.getName (1) + " #2");
    grid.refreshStrips();
    EXPECT_EQ (t.meter (1).getChannelConfigLabel().getText(), "NONE");
    EXPECT_EQ (t.meter (1).getSampleRateLabel().getText(), "---");

    // Rebuilding names a stream strip after its number and state.
    t.press (grid.getAddButton());
    EXPECT_EQ (t.meter (1).getSourceName(), "Stream #2 Stream (no URL)");
    EXPECT_TRUE (t.meter (1).isStreamMode());
    EXPECT_EQ (t.meter (1).getDeviceCombo().getNumItems(), 0) << "stream strips get no device list";
    t.press (grid.getRemoveButton());

    // Back to device mode: the default input, and every device strip's list re-read.
    t.meter (0).getDeviceCombo().clear (juce::dontSendNotification);
    t.meter (1).getSourceTypeCombo().setSelectedId (1, juce::sendNotificationSync);
    EXPECT_EQ (t.source (1).type, SourceType::Device);
    EXPECT_EQ (t.source (1).displayName, t.devices.getDefaultName());
    EXPECT_EQ (t.meter (1).getAnalyzer(), t.source (1).analyzer.get());
    EXPECT_EQ (t.meter (1).getDeviceCombo().getText(), t.devices.getDefaultName());
    EXPECT_GT (t.meter (0).getDeviceCombo().getNumItems(), 0);
    if (t.source (0).displayName == "No Device")
        EXPECT_EQ (t.meter (0).getDeviceCombo().getSelectedItemIndex(), -1) << "\"No Device\" selects nothing";
    else
        EXPECT_EQ (t.meter (0).getDeviceCombo().getText(), t.source (0).displayName);
}

// A video page typed into a strip: the strip says it resolves at once and takes the outcome as
// its name when the resolution reports, through the message loop, while the window stays live.
TEST (MainGrid, AVideoPageStripShowsItsResolutionAndThenItsOutcome)
{
    GridOnTestDevices t;
    auto& grid = t.grid;
    t.press (grid.getAddButton());
    t.meter (1).getSourceTypeCombo().setSelectedId (2, juce::sendNotificationSync);

    const auto submit = [&] (const juce::String& url)
    {
        t.meter (1).getUrlEditor().setText (url);
        t.meter (1).connectButtonClicked();
    };
    const auto waitForOutcome = [&] { dispatchUntil ([&] { return ! grid.getRegistry().isResolving (1); }); };

    const juce::String page = "https://www.youtube.com/watch?v=abc";
    {
        const halvarin::test::StandInYtDlp ytDlp ("sleep 1\necho 'ERROR: video unavailable' >&2\nexit 1");
        submit (page);
        EXPECT_EQ (t.meter (1).getSourceName(), "Stream #2 YouTube: resolving...");
        EXPECT_EQ (t.meter (1).getAnalyzer(), t.source (1).analyzer.get());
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
        EXPECT_EQ (t.source (1).displayName, "YouTube: " + page);
        EXPECT_NE (t.source (1).streamDecoder, nullptr);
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
            auto args = juce::StringArray { "ffmpeg", "-y", "-loglevel", "error", "-nostdin" };
            juce::StringArray parts;
            for (const auto [level, index] : { std::pair { -20.0, 0 }, { -26.0, 1 }, { -23.0, 2 } })
            {
                const auto channel = juce::String (std::pow (10.0, level / 20.0), 8) + "*sin(2*PI*997*t)";
                args.addArray ({ "-f", "lavfi", "-i", "aevalsrc=" + channel + "|" + channel + ":s=48000:d=" + juce::String (stepSeconds) });
                parts.add ("[" + juce::String (index) + ":a]");
            }
            const auto playlist = dir / "hls/index.m3u8";
            playlist.getParentDirectory().createDirectory();
            args.addArray ({ "-filter_complex", parts.joinIntoString ("") + "concat=n=3:v=0:a=1",
                             "-c:a", "aac", "-b:a", "192k", "-f", "hls", "-hls_time", "2", "-hls_playlist_type", "vod",
                             playlist.getFullPathName() });
            juce::String output;
            made = halvarin::test::run (args) == 0
                && halvarin::test::run ({ "ffmpeg", "-nostdin", "-hide_banner", "-i", playlist.getFullPathName(),
                                          "-af", "ebur128", "-f", "null", "-" }, 120000, &output) == 0;
            // The summary's "I: -22.3 LUFS" is the last integrated value printed.
            reference = output.fromLastOccurrenceOf ("I:", false, false).trim().getDoubleValue();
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
    t.meter (0).getSourceTypeCombo().setSelectedId (2, juce::sendNotificationSync);
    t.meter (0).getUrlEditor().setText (server.url ("hls/index.m3u8"));
    t.meter (0).connectButtonClicked();

    const auto& analyzer = *t.source (0).analyzer;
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
    t.press (grid.getAddButton(), 2);
    ASSERT_EQ (grid.getNumMeters(), 3);

    for (int i = 0; i < 3; ++i)
    {
        // Marks that no measurement of a sine can produce: only a reset removes them.
        auto marked = t.source (i).analyzer->getReadings();
        marked.maxMomentaryLufs = 5.0;
        marked.loudnessRange = 99.0;
        t.source (i).analyzer->publishReadings (marked);
        for (int k = 0; k < 6; ++k)
            t.meter (i).refreshFromAnalyzer();
        ASSERT_GE (t.meter (i).getHistory().getCount(), 2);
        ASSERT_EQ (t.meter (i).getCachedReadings().maxMomentaryLufs, 5.0);
    }

    // Straight from the click (the button tells its own onClick after the grid), before any
    // strip timer copies the running measurement again.
    struct AfterReset { double analyzerMax, analyzerRange; int historyCount; double stripMax; };
    std::vector<AfterReset> seen;
    grid.getResetButton().onClick = [&]
    {
        for (int i = 0; i < 3; ++i)
            seen.push_back ({ t.source (i).analyzer->getReadings().maxMomentaryLufs, t.source (i).analyzer->getReadings().loudnessRange,
                              t.meter (i).getHistory().getCount(), t.meter (i).getCachedReadings().maxMomentaryLufs });
    };
    t.press (grid.getResetButton());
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
    EXPECT_EQ (t.meter (2).getSourceName(), t.devices.getName (0) + " #3");
    EXPECT_EQ (t.meter (2).getBounds(), Rect (7, 331, 440, 274)) << "laid out as three strips";

    t.grid.refreshStrips();
    EXPECT_EQ (t.meter (0).getChannelConfigLabel().getText(), "MONO");
    EXPECT_EQ (t.meter (2).getChannelConfigLabel().getText(), "STEREO");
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

    const auto expectHealthShown = [&] (const char* when)
    {
        SCOPED_TRACE (when);
        const auto image = renderComponent (t.grid);
        for (int i = 0; i < 3; ++i)
        {
            const auto expected = registry.getHealth (i);
            EXPECT_EQ (t.meter (i).getHealth(), expected) << "strip " << i;

            const auto mark = t.meter (i).getLayout().healthMark.getSmallestIntegerContainer() + t.meter (i).getPosition();
            const auto markInk = countNear (image, mark, juce::Colour (expected.getColourArgb()), 12);
            if (expected.state == HealthState::Idle)
                EXPECT_EQ (markInk, 0) << "strip " << i << ": idle shows no mark";
            else
                EXPECT_GT (markInk, 20) << "strip " << i << " " << expected.getDisplayText();
        }
    };

    expectHealthShown ("as built");

    // A source that changes kind is shown in its new state on the next refresh.
    t.meter (0).getSourceTypeCombo().setSelectedId (2, juce::sendNotificationSync);
    t.meter (1).getSourceTypeCombo().setSelectedId (1, juce::sendNotificationSync);
    t.grid.refreshStrips();
    expectHealthShown ("after a change of kind");
}
