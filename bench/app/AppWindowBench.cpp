// The application's window with N stream sources on a live local HLS stream (48 kHz stereo AAC
// written at real-time pace by an ffmpeg process and served from 127.0.0.1): the meter grid in
// a real window on an X server (a private Xvfb when DISPLAY is not set), the registry's metering
// clock measuring every stream on its thread, every strip reading and repainting as in the app,
// the decoders on their threads.
//
// For each N it runs the message loop for a few seconds after a warm-up and reports the process's
// CPU time (all threads) as a share of one core, the X server's share where it is our own Xvfb,
// and how many strips show the stream's level (-23 LUFS) without a growing queue (less than
// 5 s of audio waiting; a live HLS stream starts three 1 s segments back). The
// baseline, measured in the same run, is the same window with one stream strip without a URL
// (N = 0): the cost of the window and its timers alone. Counters: share of one core, share per
// source above the baseline, and the ratio to N = 1.

#include "tests/support/LocalHttpServer.h"
#include "tests/support/MediaMaker.h"
#include "tests/support/RunningApp.h"
#include "tests/support/TestSupport.h"
#include "ui/MainGridComponent.h"

#include <benchmark/benchmark.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <X11/Xlib.h>

#include <cmath>
#include <ctime>
#include <functional>
#include <iostream>
#include <memory>
#include <unistd.h>

namespace
{
    /** A display, and the window-manager atoms that the framework only looks up: a bare X server
        has none and keeps none once its last client leaves, so this connection stays open. */
    Display* openDisplay()
    {
        if (! halvarin::test::ensureDisplay())
            return nullptr;
        auto* display = XOpenDisplay (nullptr);
        if (display != nullptr)
        {
            for (auto* name : { "WM_PROTOCOLS", "WM_DELETE_WINDOW", "WM_TAKE_FOCUS", "WM_STATE", "WM_CHANGE_STATE",
                                "_NET_WM_PING", "_NET_WM_STATE", "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_NORMAL",
                                "_NET_FRAME_EXTENTS", "_MOTIF_WM_HINTS" })
                XInternAtom (display, name, False);
            XSync (display, False);
        }
        return display;
    }

    // Before the framework starts: its X connection is opened with the first window.
    [[maybe_unused]] Display* const windowManagerAtoms = openDisplay();

    constexpr int warmUpMs = 4000;
    constexpr int measureMs = 8000;
    constexpr double streamLevel = -23.0;

    double processCpuSeconds()
    {
        timespec t {};
        clock_gettime (CLOCK_PROCESS_CPUTIME_ID, &t);
        return (double) t.tv_sec + (double) t.tv_nsec * 1.0e-9;
    }

    /** The pid of the Xvfb that ensureDisplay started (a child of this process), or -1. */
    int ownXServer()
    {
        for (const auto pid : halvarin::test::RunningApp::childrenOf ((int) ::getpid()))
            if (juce::File ("/proc/" + juce::String (pid) + "/comm").loadFileAsString().trim() == "Xvfb")
                return pid;
        return -1;
    }

    /** CPU seconds of another process so far (utime + stime), or 0. */
    double cpuSecondsOf (int pid)
    {
        if (pid <= 0)
            return 0.0;
        const auto stat = juce::File ("/proc/" + juce::String (pid) + "/stat").loadFileAsString();
        const auto fields = juce::StringArray::fromTokens (stat.fromLastOccurrenceOf (")", false, false).trim(), " ", {});
        if (fields.size() < 14)
            return 0.0;
        return (double) (fields[11].getLargeIntValue() + fields[12].getLargeIntValue()) / (double) ::sysconf (_SC_CLK_TCK);
    }

    /** A live HLS stream of a steady tone, written at real-time pace, and a server for it. */
    struct LiveHls
    {
        LiveHls()
        {
            const auto channel = halvarin::test::toneExpressionAt (streamLevel);
            playlist = dir / "live/index.m3u8";
            playlist.getParentDirectory().createDirectory();
            ffmpeg.start (juce::StringArray { "ffmpeg", "-y", "-loglevel", "error", "-nostdin", "-re",
                                              "-f", "lavfi", "-i", "aevalsrc=" + channel + "|" + channel + ":s=48000:d=3600",
                                              "-c:a", "aac", "-b:a", "128k",
                                              "-f", "hls", "-hls_time", "1", "-hls_list_size", "6", "-hls_flags", "delete_segments",
                                              playlist.getFullPathName() }, 0);

            for (int waited = 0; waited < 20000 && ! ready(); waited += 100)
                juce::Thread::sleep (100);
        }

        ~LiveHls()
        {
            server.reset();
            if (ffmpeg.isRunning())
                ffmpeg.kill();
        }

        bool ready()
        {
            if (! playlist.existsAsFile() || playlist.getParentDirectory().findChildFiles (juce::File::findFiles, false, "*.ts").size() < 3)
                return false;
            if (server == nullptr)
                server = std::make_unique<halvarin::test::LocalHttpServer> (dir.getFile());
            return server->isRunning();
        }

        juce::String url() const    { return server != nullptr ? server->url ("live/index.m3u8") : juce::String(); }

        halvarin::test::TempDir dir { "halvarin_app_bench" };
        juce::File playlist;
        juce::ChildProcess ffmpeg;
        std::unique_ptr<halvarin::test::LocalHttpServer> server;
    };

    LiveHls& liveHls()
    {
        static LiveHls stream;
        return stream;
    }

    /** The application's window: the grid on the given sources as owned content, 900 x 650, on screen. */
    struct AppWindow
    {
        explicit AppWindow (MainGridComponent::InitialSources addSources)
        {
            window.setUsingNativeTitleBar (true);
            window.setContentOwned (grid = new MainGridComponent (std::move (addSources)), true);
            window.setResizable (true, true);
            window.centreWithSize (900, 650);
            window.setVisible (true);
        }

        juce::DocumentWindow window { "Halvarin", juce::Colour (0xff0f0f23), juce::DocumentWindow::allButtons, true };
        MainGridComponent* grid = nullptr;
    };

    double baselineShare = -1.0, oneSourceShare = -1.0;

    void BM_AppWindowWithStreams (benchmark::State& state)
    {
        const int count = (int) state.range (0);
        auto& stream = liveHls();
        if (stream.url().isEmpty())
        {
            state.SkipWithError ("no live HLS stream (ffmpeg, python3)");
            return;
        }

        auto* messages = juce::MessageManager::getInstance();
        const int xServer = ownXServer();
        double share = 0.0, xShare = 0.0;
        int metered = 0;
        double maxQueuedSeconds = 0.0;

        for (auto _ : state)
        {
            // The streams in place of the default input (none: one stream source without a URL),
            // one strip each, as after the user's actions.
            auto app = std::make_unique<AppWindow> ([&] (SourceRegistry& sources)
            {
                sources.addStreamSource (count > 0 ? stream.url() : juce::String());
                for (int i = 1; i < count; ++i)
                    sources.addStreamSource (stream.url());
                return std::vector<std::optional<LoudnessTarget>> {};
            });
            auto& registry = app->grid->getRegistry();

            messages->runDispatchLoopUntil (warmUpMs);

            const auto cpuBefore = processCpuSeconds();
            const auto xBefore = cpuSecondsOf (xServer);
            const auto wallBefore = juce::Time::getMillisecondCounterHiRes();
            messages->runDispatchLoopUntil (measureMs);
            const auto wallSeconds = (juce::Time::getMillisecondCounterHiRes() - wallBefore) / 1000.0;
            share = (processCpuSeconds() - cpuBefore) / wallSeconds;
            xShare = (cpuSecondsOf (xServer) - xBefore) / wallSeconds;

            state.SetIterationTime (wallSeconds);

            metered = 0;
            maxQueuedSeconds = 0.0;
            for (int i = 0; i < count; ++i)
            {
                const auto& analyzer = registry.getSource (i)->getAnalyzer();
                const auto queued = (double) analyzer.getFifoFrameCount() / 48000.0;
                maxQueuedSeconds = std::max (maxQueuedSeconds, queued);
                if (std::abs (analyzer.getReadings().momentaryLufs - streamLevel) < 1.0 && queued < 5.0)
                    ++metered;
            }

            app.reset();
            messages->runDispatchLoopUntil (200);
        }

        if (count == 0)
            baselineShare = share;
        if (count == 1)
            oneSourceShare = share;

        state.counters["core_share"] = share;
        state.counters["xvfb_share"] = xShare;
        state.counters["metered"] = metered;
        state.counters["max_queued_s"] = maxQueuedSeconds;
        if (count > 0 && baselineShare >= 0.0)
            state.counters["per_source_share"] = (share - baselineShare) / count;
        if (count > 0 && oneSourceShare > 0.0)
            state.counters["vs_1_source"] = share / oneSourceShare;

        std::cout << "N = " << count << ": " << juce::String (share * 100.0, 1) << " % of one core ("
                  << (xServer > 0 ? "own Xvfb " + juce::String (xShare * 100.0, 1) + " %" : juce::String ("X server not ours"))
                  << "), " << metered << " of " << count
                  << " strips at the stream's level, most audio queued " << juce::String (maxQueuedSeconds, 2) << " s" << std::endl;
    }
}

BENCHMARK (BM_AppWindowWithStreams)->Arg (0)->Arg (1)->Arg (8)->Arg (32)
    ->Iterations (1)->UseManualTime()->Unit (benchmark::kSecond);
