// The real application under Xvfb with stream sources: the user switches strips to "Stream",
// types HLS and DASH URLs served from 127.0.0.1 and presses Return, as with a keyboard and a
// mouse (xdotool). Checked on screenshots against strips rendered in this process with the
// expected name, channel and rate labels and readouts (the same comparison as the device
// end-to-end test), then the close request must end the program with nothing left behind:
// no child process and no DASH segment file in the app's own temporary folder.
//
// Screenshots are kept in the build tree, under tests/ui/artefacts.

#include "UiTestHelpers.h"
#include "tests/support/AlsaTestDevice.h"
#include "tests/support/TestSupport.h"
#include "ui/MainGridComponent.h"

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

// X11 last: its macros (Status, None, ...) would break the headers above.
#include "WindowManagerStandIn.h"

#include <algorithm>
#include <cmath>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <iostream>
#include <sched.h>
#include <set>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

using halvarin::test::AlsaTestDevice;
using halvarin::test::colourNear;
using halvarin::test::publish;
using halvarin::test::renderComponent;
using halvarin::test::StripGeometry;
using halvarin::test::TempDir;
using halvarin::test::WindowManagerStandIn;
using Rect = juce::Rectangle<int>;

namespace
{
    const juce::File artefacts = juce::File (HALVARIN_BINARY_DIR).getChildFile ("tests/ui/artefacts");

    bool waitFor (const std::function<bool()>& condition, int timeoutMs, int pollMs = 250)
    {
        const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
        for (;;)
        {
            if (condition())
                return true;
            if (juce::Time::getMillisecondCounter() > end)
                return false;
            juce::Thread::sleep (pollMs);
        }
    }

    juce::String runOutput (const juce::StringArray& args, int timeoutMs = 10000)
    {
        juce::String out;
        return halvarin::test::run (args, timeoutMs, &out) == 0 ? out.trim() : juce::String();
    }

    /** A 1 kHz stereo tone at 48 kHz, AAC, 12 s, at a per-channel peak level (= its loudness in LUFS). */
    bool makeMedia (const juce::File& file, double dbfs, const juce::StringArray& outputOptions)
    {
        file.getParentDirectory().createDirectory();
        const auto channel = juce::String (std::pow (10.0, dbfs / 20.0), 8) + "*sin(2*PI*1000*t)";
        juce::StringArray args { "ffmpeg", "-y", "-loglevel", "error", "-nostdin",
                                 "-f", "lavfi", "-i", "aevalsrc=" + channel + "|" + channel + ":s=48000:d=12",
                                 "-c:a", "aac", "-b:a", "192k" };
        args.addArray (outputOptions);
        args.add (file.getFullPathName());
        return halvarin::test::run (args) == 0 && file.existsAsFile();
    }

    /** Process ids whose parent is `parent`, from /proc. */
    std::set<int> childrenOf (int parent)
    {
        std::set<int> children;
        for (const auto& entry : juce::File ("/proc").findChildFiles (juce::File::findDirectories, false))
        {
            const auto pid = entry.getFileName().getIntValue();
            if (pid <= 0)
                continue;
            // "pid (comm) state ppid ...": the name may hold spaces and parentheses, so read after the last ')'.
            const auto stat = entry.getChildFile ("stat").loadFileAsString();
            const auto fields = juce::StringArray::fromTokens (stat.fromLastOccurrenceOf (")", false, false).trim(), " ", {});
            if (fields.size() > 1 && fields[1].getIntValue() == parent)
                children.insert (pid);
        }
        return children;
    }

    /** The framework keeps one instance per machine through a lock file in /var/tmp. Where allowed,
        this process (and the app it starts) gets a private /var/tmp, so another run of the app
        elsewhere cannot turn ours into a second launch. */
    bool isolateInstanceLock (const juce::File& privateVarTmp)
    {
        return juce::File ("/var/tmp").isDirectory() && privateVarTmp.createDirectory()
            && ::unshare (CLONE_NEWNS) == 0
            && ::mount ("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0
            && ::mount (privateVarTmp.getFullPathName().toRawUTF8(), "/var/tmp", nullptr, MS_BIND, nullptr) == 0;
    }

    /** The Halvarin application as a child process with its own TMPDIR, and its window. */
    class RunningApp
    {
    public:
        RunningApp (const juce::File& outputFile, const juce::File& tempFolder) : output (outputFile), tmpDir (tempFolder) {}

        ~RunningApp()
        {
            if (pid > 0)
            {
                ::kill (pid, SIGKILL);
                ::waitpid (pid, nullptr, 0);
            }
        }

        bool start()
        {
            for (int attempt = 0; attempt < 5; ++attempt)
            {
                {
                    // Without a private /var/tmp: wait until no other run of the app holds the lock.
                    juce::InterProcessLock lock ("juceAppLock_Halvarin");
                    if (! lock.enter (60000))
                        continue;
                }

                if (! launch())
                    return false;

                if (waitFor ([this] { return (findWindow() && bounds.getWidth() == 900 && bounds.getHeight() == 650)
                                             || ! isRunning(); }, 30000, 200)
                     && isRunning())
                    return true;

                reap (0);
            }
            return false;
        }

        /** The close button's request; the exit code, or -1 when the process did not end in time (it is killed). */
        int close()
        {
            if (window != 0)
                windowManager.sendCloseRequest (window);
            return reap (30000);
        }

        int getPid() const noexcept     { return pid; }
        Rect getBounds() const          { return bounds; }

        void click (juce::Point<int> inWindow) const
        {
            // No --sync: that xdotool waits forever when the pointer is already there.
            halvarin::test::run ({ "xdotool", "mousemove", juce::String (bounds.getX() + inWindow.x),
                                   juce::String (bounds.getY() + inWindow.y), "click", "1" });
        }

        /** Moves there first and clicks once the pointer has rested (a popup menu highlights the item under it). */
        void restAndClick (juce::Point<int> inWindow) const
        {
            halvarin::test::run ({ "xdotool", "mousemove", juce::String (bounds.getX() + inWindow.x),
                                   juce::String (bounds.getY() + inWindow.y) });
            juce::Thread::sleep (400);
            halvarin::test::run ({ "xdotool", "click", "1" });
        }

        void type (const juce::String& text) const
        {
            halvarin::test::run ({ "xdotool", "type", "--delay", "15", text });
        }

        void key (const juce::String& name) const
        {
            halvarin::test::run ({ "xdotool", "key", name });
        }

        juce::Image grab() const        { return windowManager.grab (bounds); }

        juce::Image screenshot (const juce::String& name) const
        {
            const auto file = artefacts.getChildFile (name + ".png");
            file.deleteFile();
            if (halvarin::test::run ({ "import", "-window", "root", file.getFullPathName() }, 30000) != 0)
                return {};

            const auto screen = juce::ImageFileFormat::loadFrom (file);
            if (! screen.isValid() || ! screen.getBounds().contains (bounds))
                return {};
            return screen.getClippedImage (bounds).createCopy();
        }

    private:
        bool launch()
        {
            const auto outputPath = output.getFullPathName().toStdString();
            const auto tmpPath = tmpDir.getFullPathName().toStdString();
            pid = ::fork();
            if (pid == 0)
            {
                const int fd = ::open (outputPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
                ::dup2 (fd, 1);
                ::dup2 (fd, 2);
                ::setenv ("TMPDIR", tmpPath.c_str(), 1);
                ::execl (HALVARIN_APP_BINARY, HALVARIN_APP_BINARY, (char*) nullptr);
                ::_exit (127);
            }
            return pid > 0;
        }

        bool isRunning()
        {
            if (pid <= 0)
                return false;
            int status = 0;
            if (::waitpid (pid, &status, WNOHANG) == pid)
            {
                pid = -1;
                exitCode = WIFEXITED (status) ? WEXITSTATUS (status) : -1;
                return false;
            }
            return true;
        }

        int reap (int timeoutMs)
        {
            if (! waitFor ([this] { return ! isRunning(); }, timeoutMs, 100))
            {
                ::kill (pid, SIGKILL);
                ::waitpid (pid, nullptr, 0);
                pid = -1;
                return -1;
            }
            return exitCode;
        }

        bool findWindow()
        {
            const auto id = runOutput ({ "xdotool", "search", "--onlyvisible", "--pid", juce::String (pid), "--name", "^Halvarin$" }, 5000);
            if (id.isEmpty())
                return false;

            const auto geometry = juce::StringArray::fromLines (runOutput ({ "xdotool", "getwindowgeometry", "--shell",
                                                                             id.upToFirstOccurrenceOf ("\n", false, false) }));
            juce::StringPairArray values;
            for (const auto& line : geometry)
                values.set (line.upToFirstOccurrenceOf ("=", false, false), line.fromFirstOccurrenceOf ("=", false, false));

            bounds = { values["X"].getIntValue(), values["Y"].getIntValue(),
                       values["WIDTH"].getIntValue(), values["HEIGHT"].getIntValue() };
            window = (unsigned long) values["WINDOW"].getLargeIntValue();
            return window != 0 && ! bounds.isEmpty();
        }

        WindowManagerStandIn windowManager;
        juce::File output, tmpDir;
        pid_t pid = -1;
        int exitCode = -1;
        unsigned long window = 0;
        Rect bounds;
    };

    /** What a stream strip should show. */
    struct Expected
    {
        juce::String name;
        double loudness = -70.0;
        juce::String channels { "STEREO" };
        double sampleRate = 48000.0;
    };

    /** A stream strip rendered in this process as the app should show it. */
    juce::Image referenceStrip (Rect cell, const Expected& e)
    {
        LoudnessAnalyzer analyzer;
        MeterViewComponent strip;
        strip.setSize (cell.getWidth(), cell.getHeight());
        strip.setSourceName (e.name);
        strip.setSourceType (true);
        strip.setChannelConfig (e.channels);
        strip.setSampleRate (e.sampleRate);
        strip.setAnalyzer (&analyzer);
        publish (analyzer, { .momentaryLufs = e.loudness, .shortTermLufs = e.loudness, .integratedLufs = e.loudness,
                             .maxMomentaryLufs = e.loudness, .maxShortTermLufs = e.loudness,
                             .peakLeftDb = e.loudness, .peakRightDb = e.loudness });
        strip.refreshFromAnalyzer();
        return renderComponent (strip);
    }

    struct Difference
    {
        int ink = 0, differing = 0;
        bool isSame() const noexcept    { return ink > 0 && differing <= 2 + ink / 200; }
    };

    /** Pixels that differ, counted where either image carries ink (differs from the background). */
    Difference compareRegions (const juce::Image& shot, Rect shotRegion, const juce::Image& reference, Rect region,
                               juce::Colour background)
    {
        if (! shot.getBounds().contains (shotRegion) || ! reference.getBounds().contains (region)
             || shotRegion.getWidth() != region.getWidth() || shotRegion.getHeight() != region.getHeight())
            return { 1, 1 << 20 };

        Difference d;
        for (int y = 0; y < region.getHeight(); ++y)
        {
            for (int x = 0; x < region.getWidth(); ++x)
            {
                const auto a = shot.getPixelAt (shotRegion.getX() + x, shotRegion.getY() + y);
                const auto b = reference.getPixelAt (region.getX() + x, region.getY() + y);
                if (colourNear (a, background, 6) && colourNear (b, background, 6))
                    continue;
                ++d.ink;
                if (! colourNear (a, b, 4))
                    ++d.differing;
            }
        }
        return d;
    }

    /** Where a strip's pieces are, inside the strip. */
    struct StripParts
    {
        explicit StripParts (Rect cell)
        {
            MeterViewComponent strip;
            strip.setSize (cell.getWidth(), cell.getHeight());
            header = strip.getLayout().nameText.getSmallestIntegerContainer();
            channels = strip.getChannelConfigLabel().getBounds();
            rate = strip.getSampleRateLabel().getBounds();
            sourceType = strip.getSourceTypeCombo().getBounds();
            strip.setSourceType (true);
            strip.resized();
            editor = strip.getUrlEditor().getBounds();
            go = strip.getConnectButton().getBounds();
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
    bool showsStream (const juce::Image& shot, Rect cell, const Expected& e, juce::String* why = nullptr)
    {
        const StripParts parts (cell);
        const auto reference = referenceStrip (cell, e);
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
            nearby.push_back (referenceStrip (cell, { e.name, e.loudness + delta, e.channels, e.sampleRate }));

        for (const auto row : { 0, 2, 4 })
        {
            const auto box = geometry.readoutValueBox (row);
            if (std::none_of (nearby.begin(), nearby.end(), [&] (const juce::Image& r) { return textMatches (shot, cell, r, box); }))
                return fail ("readout row " + juce::String (row));
        }
        return true;
    }

    Rect cellOf (int index, int count)
    {
        const auto shape = MainGridComponent::calculateGrid (count);
        const auto cellWidth = 892.0f / (float) shape.columns, cellHeight = 560.0f / (float) shape.rows;
        const auto column = index % shape.columns, row = index / shape.columns;
        return { juce::roundToInt (4.0f + (float) column * cellWidth + 3.0f), juce::roundToInt (48.0f + (float) row * cellHeight + 3.0f),
                 juce::roundToInt (cellWidth - 6.0f), juce::roundToInt (cellHeight - 6.0f) };
    }

    /** Polls the window until `shows` accepts it, then keeps an ImageMagick screenshot and checks that too. */
    bool waitUntilShown (const RunningApp& app, const juce::String& name,
                         const std::function<bool (const juce::Image&)>& shows, int timeoutMs)
    {
        waitFor ([&] { const auto image = app.grab(); return image.isValid() && shows (image); }, timeoutMs, 400);
        const auto shot = app.screenshot (name);
        return shot.isValid() && shows (shot);
    }

    /** Chooses "Stream" in a strip's source-kind list and submits a URL in its editor with Return. */
    void submitStream (const RunningApp& app, Rect cell, const juce::String& url)
    {
        const StripParts parts (cell);
        const auto combo = parts.sourceType + cell.getPosition();
        app.click (combo.getCentre());

        // The list opens under the combo, 2 pixels of border, items as tall as the combo's text
        // (its height less 2): "Device", then "Stream".
        const int itemHeight = combo.getHeight() - 2;
        juce::Thread::sleep (500);
        app.restAndClick ({ combo.getCentreX(), combo.getBottom() + 2 + itemHeight + itemHeight / 2 });

        // The editor and "GO" replace the device list.
        const auto go = parts.go + cell.getPosition();
        waitFor ([&] { return halvarin::test::countNear (app.grab(), go, juce::Colour (0xff2244aa), 8) > go.getWidth() * 4; }, 5000);

        // The first click after the list closes may be taken by the closing list and leave the
        // focus where it was; typing goes nowhere then (Return would reopen the list): so click
        // and type until the editor shows typed text.
        const auto editor = parts.editor + cell.getPosition();
        app.click (editor.getCentre());     // the click the closing list may take; a second one only moves the caret
        juce::Thread::sleep (200);
        for (int attempt = 0; attempt < 4; ++attempt)
        {
            app.click (editor.getCentre());
            juce::Thread::sleep (300);
            app.type (url);
            if (waitFor ([&] { return halvarin::test::countNear (app.grab(), editor, MeterViewComponent::controlTextColour, 10) > 20; }, 2000, 200))
                break;
        }
        app.key ("Return");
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

    const juce::Point<int> addButtonCentre { 21, 631 };
}

TEST (StreamEndToEnd, HlsAndDashStripsTypedByTheUserThenACleanClose)
{
    artefacts.createDirectory();
    const auto appOutput = artefacts.getChildFile ("stream_e2e_app_output.txt");
    appOutput.deleteFile();

    TempDir work ("halvarin_stream_e2e");
    const bool privateLock = isolateInstanceLock (work / "var_tmp");
    std::cout << (privateLock ? "private /var/tmp for the instance lock" : "shared instance lock") << std::endl;

    ASSERT_TRUE (makeMedia (work / "www/hls/index.m3u8", -18.0, { "-f", "hls", "-hls_time", "2", "-hls_playlist_type", "vod" }));
    ASSERT_TRUE (makeMedia (work / "www/dash/manifest.mpd", -26.0, { "-f", "dash", "-seg_duration", "2" }));
    halvarin::test::HttpServer server ((work / "www"));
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
    ASSERT_EQ (::prctl (PR_SET_CHILD_SUBREAPER, 1), 0);
    const auto ownChildrenBefore = childrenOf (::getpid());
    ASSERT_FALSE (ownChildrenBefore.empty()) << "the /proc scan misses this process's children (the HTTP server is one)";

    RunningApp app (appOutput, appTmp);
    ASSERT_TRUE (app.start()) << "no 900 x 650 Halvarin window appeared";

    const auto log = [started = juce::Time::getMillisecondCounter()] (const char* what)
    {
        std::cout << "[" << (juce::Time::getMillisecondCounter() - started) / 1000.0 << " s] " << what << std::endl;
    };
    log ("window up");

    // Strip 1: "Stream", the HLS URL, Return.
    const auto one = cellOf (0, 1);
    submitStream (app, one, hlsUrl);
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
    EXPECT_TRUE (waitFor ([&] { return showsStream (app.grab(), left, hls); }, 20000)) << "strip 1 lost its stream with a second strip";
    submitStream (app, right, dashUrl);
    log ("DASH URL submitted");

    const Expected dash { "Stream #2 " + dashUrl, -26.0 };
    EXPECT_TRUE (waitUntilShown (app, "stream_e2e_2_hls_dash", [&] (const juce::Image& image)
    {
        return showsStream (image, right, dash, &why) && showsStream (image, left, hls);
    }, 20000)) << "strip 2 differs from \"" << dash.name << "\", STEREO, 48000Hz at -26 in its " << why
               << ", or strip 1 no longer shows its stream (see stream_e2e_2_hls_dash.png)";
    log ("DASH strip checked");

    // The close request ends the program cleanly, with no child process and no segment file left.
    const int appPid = app.getPid();
    EXPECT_TRUE (childrenOf (appPid).empty()) << "the app runs child processes";
    EXPECT_EQ (app.close(), 0) << appOutput.loadFileAsString();
    log ("closed");

    // The app starts no program here, so an orphan of it is anything new but this test's own X
    // tools (a screenshot or input tool the test stopped waiting for may not be reaped yet).
    juce::StringArray orphans;
    for (const auto pid : childrenOf (::getpid()))
    {
        if (ownChildrenBefore.count (pid) != 0)
            continue;
        const auto name = juce::File ("/proc/" + juce::String (pid) + "/comm").loadFileAsString().trim();
        if (! juce::StringArray { "xdotool", "import", "xwininfo", "xprop" }.contains (name))
            orphans.add (juce::String (pid) + " " + name);
    }
    EXPECT_TRUE (orphans.isEmpty()) << orphans.size() << " processes of the app outlived it: " << orphans.joinIntoString (", ");

    const auto created = createdFiles (inotifyFd);
    ::close (inotifyFd);
    EXPECT_TRUE (std::any_of (created.begin(), created.end(), [] (const juce::String& n) { return n.startsWith ("dash_seg_"); }))
        << "the DASH decoder wrote no segment file into the app's TMPDIR";
    EXPECT_TRUE (appTmp.findChildFiles (juce::File::findFilesAndDirectories, false, "dash_seg_*").isEmpty())
        << "segment files left in the app's TMPDIR";
}
