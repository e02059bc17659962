// The real application under Xvfb with stream sources: the user switches strips to "Stream" with
// the keyboard, types HLS and DASH URLs served from 127.0.0.1 and presses Return (xdotool).
// Checked on screenshots against strips rendered in this process with the expected name, channel
// and rate labels and readouts (the same comparison as the device end-to-end test), then the close
// request must end the program with nothing left behind: no child process and no DASH segment
// file in the app's own temporary folder. A video page, resolved by a slow stand-in yt-dlp, must
// show that it resolves while the window goes on answering, and its removal must end the resolver.
//
// Screenshots are kept in the build tree, under tests/ui/artefacts.

#include "UiTestHelpers.h"
#include "tests/support/AlsaTestDevice.h"
#include "tests/support/AppScreen.h"
#include "tests/support/LocalHttpServer.h"
#include "tests/support/MediaMaker.h"
#include "tests/support/RunningApp.h"
#include "tests/support/TestSupport.h"
#include "ui/MainGridComponent.h"

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <set>
#include <sys/inotify.h>
#include <unistd.h>

using namespace halvarin::test;
using Rect = juce::Rectangle<int>;

namespace
{
    const juce::File artefacts = juce::File (HALVARIN_BINARY_DIR).getChildFile ("tests/ui/artefacts");

    /** What a stream strip should show. */
    struct Expected
    {
        juce::String name;
        double loudness = -70.0;
        juce::String channels { "STEREO" };
        double sampleRate = 48000.0;
        bool stream = true;
    };

    juce::Image referenceOf (Rect cell, const Expected& e)
    {
        return halvarin::test::referenceStrip (cell.getWidth(), cell.getHeight(),
                                               { e.name, e.loudness, e.stream, e.channels, e.sampleRate });
    }

    /** Where a strip's pieces are, inside the strip. */
    struct StripParts
    {
        explicit StripParts (Rect cell)
        {
            MeterViewComponent strip;
            strip.setSize (cell.getWidth(), cell.getHeight());
            header = strip.getLayout().nameText.getSmallestIntegerContainer();
            channels = boundsIn (strip, controlsOf (strip).channelConfig);
            rate = boundsIn (strip, controlsOf (strip).sampleRate);
            sourceType = boundsIn (strip, controlsOf (strip).sourceType);
            strip.setSourceType (true);
            strip.resized();
            editor = boundsIn (strip, controlsOf (strip).url);
            go = boundsIn (strip, controlsOf (strip).connect);
        }

        Rect header, channels, rate, sourceType, editor, go;
    };

    /** A region of the strip at `cell` in the screenshot against the same region of the reference. */
    bool regionMatches (const juce::Image& shot, Rect cell, const juce::Image& reference, Rect region)
    {
        // Labels sit on whatever the strip paints under them: take the reference's own colour there.
        const auto background = reference.getPixelAt (region.getX(), region.getY());
        return compareRegions (shot, region + cell.getPosition(), reference, region, background).isSame();
    }

    bool textMatches (const juce::Image& shot, Rect cell, const juce::Image& reference, Rect region)
    {
        return compareRegions (shot, region + cell.getPosition(), reference, region, MeterViewComponent::panelColour).isSame();
    }

    /** Name, channel and rate labels, and the momentary, short-term and integrated readouts at the
        level (each may read 0.1 either side: the stream is AAC-coded). */
    bool showsName (const juce::Image& shot, Rect cell, const Expected& e)
    {
        return textMatches (shot, cell, referenceOf (cell, e), StripParts (cell).header);
    }

    bool showsStream (const juce::Image& shot, Rect cell, const Expected& e, juce::String* why = nullptr)
    {
        const StripParts parts (cell);
        const auto reference = referenceOf (cell, e);
        const auto fail = [why] (const juce::String& what) { if (why != nullptr) *why = what; return false; };

        if (! textMatches (shot, cell, reference, parts.header))
            return fail ("name");
        if (! regionMatches (shot, cell, reference, parts.channels))
            return fail ("channel label");
        if (! regionMatches (shot, cell, reference, parts.rate))
            return fail ("sample rate label");

        const StripGeometry geometry (reference.getBounds().toFloat());
        std::vector<juce::Image> nearby;
        for (const auto delta : { 0.0, -0.1, 0.1 })
            nearby.push_back (referenceOf (cell, { e.name, e.loudness + delta, e.channels, e.sampleRate }));

        for (const auto row : { 0, 2, 4 })
        {
            const auto box = geometry.readoutValueBox (row);
            if (std::none_of (nearby.begin(), nearby.end(), [&] (const juce::Image& r) { return textMatches (shot, cell, r, box); }))
                return fail ("readout row " + juce::String (row));
        }
        return true;
    }

    /** Chooses "Stream" in a strip's source-kind list by keyboard, then types a URL into its
        editor and submits it with Return; false when the window did not follow. A click on the
        list gives it the keyboard focus and opens its pop-up, Escape closes the pop-up (the focus
        goes back to the list) and Down moves the choice from "Device" to "Stream": no click on
        a pop-up item, which a bare X server under load may lose. Each step waits for the window
        to show its effect and is made again when it does not. */
    bool submitStream (const RunningApp& app, Rect cell, const juce::String& url)
    {
        const StripParts parts (cell);
        const auto combo = parts.sourceType + cell.getPosition();
        const auto editor = parts.editor + cell.getPosition();
        // "GO" as the look and feel paints a button without focus: its colour a little less saturated.
        const auto go = parts.go + cell.getPosition();
        const auto goColour = juce::Colour (0xff2244aa).withMultipliedSaturation (0.9f);
        const auto showsGo = [&] { return halvarin::test::countNear (app.grab(), go, goColour, 6) > go.getWidth() * go.getHeight() / 2; };
        const auto showsTypedText = [&] { return halvarin::test::countNear (app.grab(), editor, MeterViewComponent::controlTextColour, 10) > 20; };

        for (int attempt = 0; attempt < 3 && ! showsGo(); ++attempt)
        {
            const int windows = app.visibleWindowCount();
            app.click (combo.getCentre());
            if (waitUntil ([&] { return app.visibleWindowCount() > windows; }, 3000, 50))
            {
                app.key ("Escape");
                waitUntil ([&] { return app.visibleWindowCount() == windows; }, 3000, 50);
            }
            app.key ("Down");
            waitUntil (showsGo, 3000, 100);
        }
        if (! showsGo())
            return false;

        // The editor takes the focus from a click; typing is made again (over a selection of
        // whatever came through) until the editor shows text.
        for (int attempt = 0; attempt < 3 && ! showsTypedText(); ++attempt)
        {
            app.click (editor.getCentre());
            app.key ("ctrl+a");
            app.type (url);
            waitUntil (showsTypedText, 2000, 100);
        }
        if (! showsTypedText())
            return false;

        app.key ("Return");
        return true;
    }

    std::vector<juce::String> createdFiles (int inotifyFd)
    {
        std::vector<juce::String> names;
        alignas (inotify_event) char buffer[65536];
        for (;;)
        {
            const auto n = ::read (inotifyFd, buffer, sizeof (buffer));
            if (n <= 0)
                break;
            for (ssize_t at = 0; at < n;)
            {
                const auto* event = reinterpret_cast<const inotify_event*> (buffer + at);
                if (event->len > 0)
                    names.emplace_back (event->name);
                at += (ssize_t) sizeof (inotify_event) + event->len;
            }
        }
        return names;
    }

    const juce::Point<int> addButtonCentre { 21, 631 }, removeButtonCentre { 54, 631 };
}

TEST (StreamEndToEnd, HlsAndDashStripsTypedByTheUserThenACleanClose)
{
    artefacts.createDirectory();
    const auto appOutput = artefacts.getChildFile ("stream_e2e_app_output.txt");
    appOutput.deleteFile();

    TempDir work ("halvarin_stream_e2e");
    const bool privateLock = RunningApp::isolateInstanceLock (work / "var_tmp");
    std::cout << (privateLock ? "private /var/tmp for the instance lock" : "shared instance lock") << std::endl;

    // Long enough to be measured live to the end of the test even under the sanitizers: a
    // recorded programme that has ended is shown dimmed.
    ASSERT_TRUE (makeToneMedia (work / "www/hls/index.m3u8", -18.0, 60.0, { "-f", "hls", "-hls_time", "2", "-hls_playlist_type", "vod" }));
    ASSERT_TRUE (makeToneMedia (work / "www/dash/manifest.mpd", -26.0, 60.0, { "-f", "dash", "-seg_duration", "2" }));
    halvarin::test::LocalHttpServer server ((work / "www"));
    ASSERT_TRUE (server.isRunning());
    const auto hlsUrl = server.url ("hls/index.m3u8"), dashUrl = server.url ("dash/manifest.mpd");

    AlsaTestDevice devices ({ { "HV In", -23.0 } }, 0);

    // The app's own temporary folder, watched for the DASH decoder's segment files.
    const auto appTmp = work / "app_tmp";
    ASSERT_TRUE (appTmp.createDirectory());
    const int inotifyFd = ::inotify_init1 (IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE (inotifyFd, 0);
    ASSERT_GE (::inotify_add_watch (inotifyFd, appTmp.getFullPathName().toRawUTF8(), IN_CREATE), 0);

    // Orphans of the app come to this process, where they can be counted.
    ASSERT_TRUE (RunningApp::adoptOrphans());

    RunningApp app ({ .executable = juce::File (HALVARIN_APP_BINARY), .environment = { { "TMPDIR", appTmp.getFullPathName() } },
                      .outputFile = appOutput, .screenshotFolder = artefacts });
    ASSERT_TRUE (app.start()) << "no 900 x 650 Halvarin window appeared";
    ASSERT_EQ (RunningApp::childrenOf (::getpid()).count (app.getPid()), 1u) << "the /proc scan misses this process's children";

    const auto log = [started = juce::Time::getMillisecondCounter()] (const char* what)
    {
        std::cout << "[" << (juce::Time::getMillisecondCounter() - started) / 1000.0 << " s] " << what << std::endl;
    };
    log ("window up");

    // Strip 1: "Stream", the HLS URL, Return.
    const auto one = cellOf (0, 1);
    ASSERT_TRUE (submitStream (app, one, hlsUrl)) << "strip 1 did not take \"Stream\" and the URL";
    log ("HLS URL submitted");

    const Expected hls { "Stream #1 " + hlsUrl, -18.0 };
    juce::String why;
    EXPECT_TRUE (waitUntilShown (app, "stream_e2e_1_hls", [&] (const juce::Image& image) { return showsStream (image, one, hls, &why); }, 20000))
        << "strip 1 differs from \"" << hls.name << "\", STEREO, 48000Hz at -18 in its " << why << " (see stream_e2e_1_hls.png)";
    log ("HLS strip checked");

    // The comparison tells neighbouring texts apart.
    {
        const auto shot = app.screenshot ("stream_e2e_1_hls");
        ASSERT_TRUE (shot.isValid());
        for (const auto& wrong : { Expected { "Stream #2 " + hlsUrl, -18.0 }, Expected { hls.name, -17.5 },
                                   Expected { hls.name, -18.0, "MONO" }, Expected { hls.name, -18.0, "STEREO", 44100.0 } })
            EXPECT_FALSE (showsStream (shot, one, wrong)) << wrong.name << " " << wrong.loudness << " " << wrong.channels << " " << wrong.sampleRate;
    }

    // "+" then strip 2: "Stream", the DASH URL, Return. Strip 1 keeps its stream and name.
    app.click (addButtonCentre);
    const auto left = cellOf (0, 2), right = cellOf (1, 2);
    EXPECT_TRUE (waitUntil ([&] { return showsStream (app.grab(), left, hls); }, 20000, 250)) << "strip 1 lost its stream with a second strip";
    ASSERT_TRUE (submitStream (app, right, dashUrl)) << "strip 2 did not take \"Stream\" and the URL";
    log ("DASH URL submitted");

    const Expected dash { "Stream #2 " + dashUrl, -26.0 };
    EXPECT_TRUE (waitUntilShown (app, "stream_e2e_2_hls_dash", [&] (const juce::Image& image)
    {
        return showsStream (image, right, dash, &why) && showsStream (image, left, hls);
    }, 20000)) << "strip 2 differs from \"" << dash.name << "\", STEREO, 48000Hz at -26 in its " << why
               << ", or strip 1 no longer shows its stream (see stream_e2e_2_hls_dash.png)";
    log ("DASH strip checked");

    // The close request ends the program cleanly, with no child process and no file left behind.
    const int appPid = app.getPid();
    EXPECT_TRUE (RunningApp::childrenOf (appPid).empty()) << "the app runs child processes";
    EXPECT_EQ (app.close(), 0) << appOutput.loadFileAsString();
    log ("closed");

    // The app starts no program here, so an orphan of it is anything new but this test's own X tools.
    const auto orphans = app.orphans();
    EXPECT_TRUE (orphans.isEmpty()) << orphans.size() << " processes of the app outlived it: " << orphans.joinIntoString (", ");

    const auto created = createdFiles (inotifyFd);
    ::close (inotifyFd);
    // Segments are decoded from memory: nothing reaches the disk, so nothing can be left there.
    EXPECT_TRUE (created.empty()) << created.size() << " files written into the app's TMPDIR, the first " << created.front();
}

TEST (StreamEndToEnd, AVideoPageResolvesWhileTheWindowAnswersAndItsRemovalEndsTheResolver)
{
    artefacts.createDirectory();
    const auto appOutput = artefacts.getChildFile ("page_e2e_app_output.txt");
    appOutput.deleteFile();

    TempDir work ("halvarin_page_e2e");
    RunningApp::isolateInstanceLock (work / "var_tmp");

    // First on the app's PATH: answers the version probe at once, then takes 20 s to resolve
    // (its sleep is a child of its own, which the resolver must end with it).
    const auto bin = work / "bin";
    const halvarin::test::StandInYtDlp ytDlp ("case \"$1\" in --version) echo 2024.01.01; exit 0;; esac\n"
                                              "sleep 20\necho http://127.0.0.1:9/never.m3u8", bin);
    AlsaTestDevice devices ({ { "HV In", -23.0 } }, 0);
    const auto deviceName = devices.getDefaultName();

    ASSERT_TRUE (RunningApp::adoptOrphans());
    RunningApp app ({ .executable = juce::File (HALVARIN_APP_BINARY),
                      .environment = { { "PATH", bin.getFullPathName() + ":" + juce::SystemStats::getEnvironmentVariable ("PATH", {}) } },
                      .outputFile = appOutput, .screenshotFolder = artefacts });
    ASSERT_TRUE (app.start()) << "no 900 x 650 Halvarin window appeared";

    // "+", then the page typed into strip 2.
    app.click (addButtonCentre);
    ASSERT_TRUE (waitUntil ([&] { return showsName (app.grab(), cellOf (1, 2), { deviceName + " #2", -23.0, "STEREO", 48000.0, false }); }, 20000, 200))
        << "no second strip";
    const Expected resolving { "Stream #2 YouTube: resolving..." };
    ASSERT_TRUE (submitStream (app, cellOf (1, 2), "https://www.youtube.com/watch?v=e2eResolves")) << "strip 2 did not take the page";
    EXPECT_TRUE (waitUntilShown (app, "page_e2e_1_resolving", [&] (const juce::Image& image) { return showsName (image, cellOf (1, 2), resolving); }, 5000))
        << "strip 2 does not show \"" << resolving.name << "\" (see page_e2e_1_resolving.png)";
    EXPECT_TRUE (waitUntil ([&] { return ! RunningApp::childrenOf (app.getPid()).empty(); }, 3000, 50)) << "the stand-in yt-dlp is not running";

    // "+" during the resolution: a third strip within a second or two, strip 2 still resolving.
    const auto clicked = juce::Time::getMillisecondCounter();
    app.click (addButtonCentre);
    const Expected third { deviceName + " #3", -23.0, "STEREO", 48000.0, false };
    EXPECT_TRUE (waitUntil ([&] { const auto image = app.grab(); return showsName (image, cellOf (2, 3), third)
                                                                       && showsName (image, cellOf (1, 3), resolving); }, 2500, 100))
        << "no third strip " << juce::Time::getMillisecondCounter() - clicked << " ms after \"+\" while strip 2 resolves";
    app.screenshot ("page_e2e_2_third_strip");

    // "−" twice removes strip 3, then the resolving strip 2: the stand-in and its child end with it.
    app.click (removeButtonCentre);
    EXPECT_TRUE (waitUntil ([&] { return showsName (app.grab(), cellOf (1, 2), resolving); }, 10000, 100)) << "\"−\" left three strips";
    app.click (removeButtonCentre);
    const Expected first { deviceName + " #1", -23.0, "STEREO", 48000.0, false };
    EXPECT_TRUE (waitUntil ([&] { return showsName (app.grab(), cellOf (0, 1), first); }, 10000, 100)) << "\"−\" left the resolving strip";
    EXPECT_TRUE (waitUntil ([&] { return RunningApp::childrenOf (app.getPid()).empty() && app.orphans().isEmpty(); }, 5000, 100))
        << "left behind: " << app.orphans().joinIntoString (", ") << "; children of the app: " << (int) RunningApp::childrenOf (app.getPid()).size();
    app.screenshot ("page_e2e_3_removed");

    EXPECT_EQ (app.close(), 0) << app.getOutput();
    EXPECT_TRUE (app.orphans().isEmpty()) << app.orphans().joinIntoString (", ");
}

// The window's command-line sources take their --target: one -23 LUFS recording judged twice,
// on target under ebu-r128 (green I readout) and 9 LU low under streaming-14 (red).
TEST (StreamEndToEnd, CommandLineTargetsShowTheirVerdicts)
{
    artefacts.createDirectory();
    TempDir work ("halvarin_target_e2e");
    RunningApp::isolateInstanceLock (work / "var_tmp");
    const auto media = work / "tone.m4a";
    ASSERT_TRUE (makeToneMedia (media, -23.0, 60.0));

    RunningApp app ({ .executable = juce::File (HALVARIN_APP_BINARY),
                      .arguments = { "--target", "ebu-r128", "--name", "Broadcast", media.getFullPathName(),
                                     "--target", "streaming-14", "--name", "Streaming", media.getFullPathName() },
                      .outputFile = artefacts.getChildFile ("target_e2e_app_output.txt"), .screenshotFolder = artefacts });
    ASSERT_TRUE (app.start()) << "no 900 x 650 Halvarin window appeared";

    const auto integratedBox = [] (juce::Rectangle<int> cell)
    {
        const auto layout = StripLayout::compute (cell.getWidth(), cell.getHeight(), { true, 2 });
        return layout.readouts[(size_t) StripLayout::Reading::integrated].value.getSmallestIntegerContainer() + cell.getPosition();
    };
    const auto left = integratedBox (cellOf (0, 2)), right = integratedBox (cellOf (1, 2));
    const auto shows = [&] (const juce::Image& shot, juce::Rectangle<int> box, juce::Colour expected, juce::Colour other)
    {
        return countNear (shot, box, expected, 6) >= 8 && countNear (shot, box, other, 6) == 0;
    };

    const auto within = MeterViewComponent::withinColour, beyond = MeterViewComponent::beyondColour;
    EXPECT_TRUE (waitUntilShown (app, "target_e2e_verdicts", [&] (const juce::Image& shot)
    {
        return shows (shot, left, within, beyond) && shows (shot, right, beyond, within);
    }, 20000)) << "the I readouts do not show met (green) and missed (red) verdicts (see target_e2e_verdicts.png)";

    EXPECT_EQ (app.close(), 0);
}

// A stream's ad break in the real window: "AD" in the strip's header while it runs, then the
// break's deviation, red, as it was louder than its programme.
TEST (StreamEndToEnd, AnAdBreakShowsInTheStripsHeader)
{
    artefacts.createDirectory();
    TempDir work ("halvarin_break_e2e");
    RunningApp::isolateInstanceLock (work / "var_tmp");

    const auto expression = steppedToneExpression ({ { -26.0, 3.0 }, { -14.0, 6.0 }, { -26.0, 30.0 } });
    Programme programme;
    programme.channels = { expression, expression };
    programme.seconds = 39.0;
    const auto folder = work / "dash";
    ASSERT_TRUE (makeDashVod (folder, programme, 2.0, true));
    const auto manifest = folder.getChildFile ("manifest.mpd");
    ASSERT_TRUE (manifest.replaceWithText (manifest.loadFileAsString().replace ("<AdaptationSet",
        "<EventStream schemeIdUri=\"urn:scte:scte35:2013:xml\" timescale=\"1000\">"
        "<Event presentationTime=\"3000\" duration=\"6000\" id=\"1\"/></EventStream><AdaptationSet")));
    LocalHttpServer server (folder);

    RunningApp app ({ .executable = juce::File (HALVARIN_APP_BINARY),
                      .arguments = { "--name", "Channel", server.url ("manifest.mpd") },
                      .outputFile = artefacts.getChildFile ("break_e2e_app_output.txt"), .screenshotFolder = artefacts });
    ASSERT_TRUE (app.start()) << "no 900 x 650 Halvarin window appeared";

    const auto cell = cellOf (0, 1);
    const auto nameBox = StripLayout::compute (cell.getWidth(), cell.getHeight(), { true, 2 }).nameText.getSmallestIntegerContainer()
                       + cell.getPosition();
    const auto running = MeterViewComponent::nearColour, louder = MeterViewComponent::beyondColour;

    EXPECT_TRUE (waitUntilShown (app, "break_e2e_running", [&] (const juce::Image& shot)
    {
        return countNear (shot, nameBox, running, 6) >= 20;
    }, 20000)) << "no AD mark while the break runs (see break_e2e_running.png)";

    EXPECT_TRUE (waitUntilShown (app, "break_e2e_ended", [&] (const juce::Image& shot)
    {
        return countNear (shot, nameBox, running, 6) == 0 && countNear (shot, nameBox, louder, 6) >= 8;
    }, 20000)) << "no louder-than-programme deviation after the break (see break_e2e_ended.png)";

    EXPECT_EQ (app.close(), 0);
}
