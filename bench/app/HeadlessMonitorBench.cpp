// The headless monitor with N live HLS sources of a 48 kHz stereo AAC tone, served from 127.0.0.1
// under N paths: the real executable, as a server runs it, with --listen and --log. Two kinds
// of stream (the first argument): 0, LiveHls (a window over a few segments made once, which
// cycles with a discontinuity every 12 s); 1, ffmpeg's HLS muxer writing a live window of 2 s
// segments at real-time pace, as a packager does (one timeline that never breaks). After a
// warm-up it reports the process's CPU time (utime + stime from /proc, every thread) over the
// measuring span as a share of one core, its resident memory (VmRSS) at the end and at its
// peak (VmHWM), how many sources /metrics shows up, how many of them read the stream's level
// with no frame dropped, and how long SIGTERM takes to end it.
//
// Baseline, measured in the same run: what operators run today, one
// "ffmpeg -re -i URL -af ebur128 -f null -" process per stream, summed over the processes.
// Counters: share of one core, MiB resident, and for the baseline the ratio of its CPU and
// memory to the monitor's at the same N.
//
// headlessMonitorOverTime runs the monitor for the minutes its third argument gives (an hour:
// filter for it on its own) and compares its resident memory, sampled every 10 s, over the
// first and the last ten minutes.

#include "tests/support/HttpClient.h"
#include "tests/support/MediaMaker.h"
#include "tests/support/RunningApp.h"
#include "tests/support/TestSupport.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <map>
#include <memory>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
    constexpr int warmUpMs = 6000;
    // A packager's timeline never breaks, so a stream's demuxer and decoder live for as long as
    // the run, and what they grow over a stream's first minute shows in the measuring span.
    constexpr int packagerWarmUpMs = 30000;
    constexpr int measureMs = 15000;
    constexpr double streamLevel = -23.0;

    struct ProcessUse
    {
        double cpuSeconds = 0.0;
        double residentBytes = 0.0;
        double peakResidentBytes = 0.0;
    };

    ProcessUse readProcessUse (int pid)
    {
        ProcessUse use;
        const auto stat = juce::File ("/proc/" + juce::String (pid) + "/stat").loadFileAsString();
        // Fields after the command name, which may hold spaces: state is field 3, utime 14, stime 15.
        const auto fields = juce::StringArray::fromTokens (stat.fromLastOccurrenceOf (")", false, false), " ", "");
        if (fields.size() > 12)
            use.cpuSeconds = (double) (fields[11].getLargeIntValue() + fields[12].getLargeIntValue()) / (double) sysconf (_SC_CLK_TCK);

        for (const auto& line : juce::StringArray::fromLines (juce::File ("/proc/" + juce::String (pid) + "/status").loadFileAsString()))
            if (line.startsWith ("VmRSS:"))
                use.residentBytes = (double) line.fromFirstOccurrenceOf (":", false, false).trim().getLargeIntValue() * 1024.0;
            else if (line.startsWith ("VmHWM:"))
                use.peakResidentBytes = (double) line.fromFirstOccurrenceOf (":", false, false).trim().getLargeIntValue() * 1024.0;

        return use;
    }

    /** CPU share of one core over the measuring span and resident memory at its end, summed over the processes. */
    ProcessUse measure (const std::vector<int>& pids, int warmUp)
    {
        std::this_thread::sleep_for (std::chrono::milliseconds (warmUp));

        const auto before = juce::Time::getMillisecondCounterHiRes();
        double cpuBefore = 0.0;
        for (const auto pid : pids)
            cpuBefore += readProcessUse (pid).cpuSeconds;

        std::this_thread::sleep_for (std::chrono::milliseconds (measureMs));

        ProcessUse total;
        for (const auto pid : pids)
        {
            const auto use = readProcessUse (pid);
            total.cpuSeconds += use.cpuSeconds;
            total.residentBytes += use.residentBytes;
            total.peakResidentBytes += use.peakResidentBytes;
        }

        const auto elapsedSeconds = (juce::Time::getMillisecondCounterHiRes() - before) / 1000.0;
        total.cpuSeconds = (total.cpuSeconds - cpuBefore) / elapsedSeconds;   // now a share of one core
        return total;
    }

    enum class StreamKind { liveHls = 0, packager = 1 };

    /** One live playlist under as many paths as a run needs, made once for the whole run. */
    struct LiveStreams
    {
        halvarin::test::TempDir dir { "headless_bench" };
        halvarin::test::LocalHttpServer server { dir.getFile() };
        halvarin::test::LiveHls live { server, streamLevel };

        juce::StringArray urls (int count)
        {
            juce::StringArray list;
            for (int i = 0; i < count; ++i)
                list.add (live.url ("s" + juce::String (i)));
            return list;
        }

        bool isReady() const   { return server.isRunning() && live.isReady(); }
    };

    /** ffmpeg's HLS muxer writing a live window at real-time pace into a folder, for the whole
        run; its playlist is served under N paths, its segments from the folder. */
    struct PackagedStreams
    {
        static constexpr int runSeconds = 3 * 3600;

        PackagedStreams()
        {
            const auto channel = halvarin::test::toneExpressionAt (streamLevel);
            started = writer.start (juce::StringArray { "ffmpeg", "-y", "-loglevel", "error", "-nostdin", "-re", "-f", "lavfi",
                                                        "-i", "aevalsrc=" + channel + "|" + channel + ":s=48000:d=" + juce::String (runSeconds),
                                                        "-c:a", "aac", "-b:a", "128k", "-f", "hls", "-hls_time", "2",
                                                        "-hls_list_size", "6", "-hls_flags", "delete_segments",
                                                        (dir / "live.m3u8").getFullPathName() }, 0);
            // Three segments listed before anyone joins, as a packager that has been running.
            started = started && halvarin::test::waitUntil ([this] { return (dir / "live2.ts").existsAsFile(); }, 20000);
        }

        ~PackagedStreams()   { writer.kill(); }

        juce::StringArray urls (int count)
        {
            juce::StringArray list;
            for (int i = 0; i < count; ++i)
            {
                const auto path = "s" + juce::String (i) + "/live.m3u8";
                // The segments are named relative to the playlist: served from the folder's root.
                server.setBodyProvider (path, [file = dir / "live.m3u8"]
                {
                    juce::String text;
                    for (const auto& line : juce::StringArray::fromLines (file.loadFileAsString()))
                        text << (line.isNotEmpty() && ! line.startsWith ("#") ? "/" + line : line) << "\n";
                    return text.toStdString();
                });
                list.add (server.url (path));
            }
            return list;
        }

        bool isReady() const   { return server.isRunning() && started; }

        halvarin::test::TempDir dir { "headless_bench_packager" };
        halvarin::test::LocalHttpServer server { dir.getFile() };
        juce::ChildProcess writer;
        bool started = false;
    };

    LiveStreams& liveHls()
    {
        static LiveStreams instance;
        return instance;
    }

    PackagedStreams& packaged()
    {
        static PackagedStreams instance;
        return instance;
    }

    /** N URLs of a kind of stream; empty when it could not be had. */
    juce::StringArray streamUrls (StreamKind kind, int count)
    {
        if (kind == StreamKind::liveHls)
            return liveHls().isReady() ? liveHls().urls (count) : juce::StringArray();
        return packaged().isReady() ? packaged().urls (count) : juce::StringArray();
    }

    int warmUpFor (StreamKind kind)   { return kind == StreamKind::packager ? packagerWarmUpMs : warmUpMs; }

    std::map<std::pair<int, int>, ProcessUse> monitorUse;   // by kind and N, for the baseline's ratios

    /** What the monitor's page shows of its sources. */
    struct SourcesShown
    {
        int up = 0;          // halvarin_source_up 1
        int atLevel = 0;     // short-term within 1 LU of the stream's level, and no frame dropped
    };

    SourcesShown sourcesShown (int port)
    {
        SourcesShown shown;
        const auto page = halvarin::test::httpGet (port, "/metrics");
        if (page.status == 0)
            return shown;

        std::map<juce::String, std::pair<double, double>> levelAndDropped;   // by source label
        for (const auto& line : juce::StringArray::fromLines (page.body))
        {
            const auto source = line.fromFirstOccurrenceOf ("source=\"", false, false).upToFirstOccurrenceOf ("\"", false, false);
            const auto value = line.fromLastOccurrenceOf (" ", false, false).getDoubleValue();
            if (line.startsWith ("halvarin_source_up{") && line.endsWith (" 1"))
                ++shown.up;
            else if (line.startsWith ("halvarin_short_term_lufs{"))
                levelAndDropped[source].first = value;
            else if (line.startsWith ("halvarin_dropped_frames_total{"))
                levelAndDropped[source].second = value;
        }
        for (const auto& [source, reading] : levelAndDropped)
            shown.atLevel += std::abs (reading.first - streamLevel) <= 1.0 && reading.second == 0.0 ? 1 : 0;
        return shown;
    }

    /** The monitor as a server runs it, with --listen and --log, on a run's sources. */
    struct MonitorRun
    {
        explicit MonitorRun (const juce::StringArray& urls)
        {
            arguments.addArray (urls);
        }

        /** Null, the benchmark told, when it did not start. */
        std::unique_ptr<halvarin::test::RunningApp> launch (benchmark::State& state) const
        {
            auto app = std::make_unique<halvarin::test::RunningApp> (halvarin::test::RunningApp::Options {
                .executable = juce::File (HALVARIN_APP_BINARY), .arguments = arguments, .unsetEnvironment = { "DISPLAY" } });
            if (app->launch())
                return app;
            state.SkipWithError ("the monitor did not start");
            return nullptr;
        }

        halvarin::test::TempDir work { "headless_bench_run" };
        const int port = halvarin::test::unusedPort();
        juce::StringArray arguments { "--headless", "--listen", "127.0.0.1:" + juce::String (port),
                                      "--log", (work / "monitor.jsonl").getFullPathName() };
    };

    void headlessMonitor (benchmark::State& state)
    {
        const auto kind = (int) state.range (0);
        const auto count = (int) state.range (1);
        const auto urls = streamUrls ((StreamKind) kind, count);
        if (urls.isEmpty())
        {
            state.SkipWithError ("no live stream");
            return;
        }

        const MonitorRun run (urls);
        for (auto _ : state)
        {
            const auto launched = run.launch (state);
            if (launched == nullptr)
                return;
            auto& app = *launched;

            const auto use = measure ({ app.getPid() }, warmUpFor ((StreamKind) kind));
            monitorUse[{ kind, count }] = use;
            state.counters["core_share"] = use.cpuSeconds;
            state.counters["core_share_per_source"] = use.cpuSeconds / count;
            state.counters["resident_mib"] = use.residentBytes / (1024.0 * 1024.0);
            state.counters["peak_resident_mib"] = use.peakResidentBytes / (1024.0 * 1024.0);
            const auto shown = sourcesShown (run.port);
            state.counters["sources_up"] = shown.up;
            state.counters["sources_at_level"] = shown.atLevel;

            const auto stopSent = juce::Time::getMillisecondCounterHiRes();
            app.sendSignal (SIGTERM);
            state.counters["exit_code"] = app.waitForExit (30000);
            state.counters["stop_ms"] = juce::Time::getMillisecondCounterHiRes() - stopSent;
        }
    }

    void ffmpegPerStream (benchmark::State& state)
    {
        const auto kind = (int) state.range (0);
        const auto count = (int) state.range (1);
        const auto urls = streamUrls ((StreamKind) kind, count);
        if (urls.isEmpty())
        {
            state.SkipWithError ("no live stream");
            return;
        }

        for (auto _ : state)
        {
            std::vector<std::unique_ptr<halvarin::test::RunningApp>> processes;
            std::vector<int> pids;
            for (const auto& url : urls)
            {
                processes.push_back (std::make_unique<halvarin::test::RunningApp> (halvarin::test::RunningApp::Options {
                    .executable = juce::File ("/usr/bin/ffmpeg"),
                    .arguments = { "-nostdin", "-hide_banner", "-loglevel", "info", "-re", "-i", url,
                                   "-af", "ebur128", "-f", "null", "-" } }));
                if (! processes.back()->launch())
                {
                    state.SkipWithError ("ffmpeg did not start");
                    return;
                }
                pids.push_back (processes.back()->getPid());
            }

            const auto use = measure (pids, warmUpFor ((StreamKind) kind));
            state.counters["core_share"] = use.cpuSeconds;
            state.counters["core_share_per_source"] = use.cpuSeconds / count;
            state.counters["resident_mib"] = use.residentBytes / (1024.0 * 1024.0);

            if (const auto found = monitorUse.find ({ kind, count }); found != monitorUse.end() && found->second.cpuSeconds > 0.0)
            {
                state.counters["cpu_vs_monitor"] = use.cpuSeconds / found->second.cpuSeconds;
                state.counters["memory_vs_monitor"] = use.residentBytes / found->second.residentBytes;
            }
        }
    }

    /** The monitor for `minutes`, its resident memory sampled every 10 s: the first ten minutes'
        mean against the last ten's. */
    void headlessMonitorOverTime (benchmark::State& state)
    {
        const auto kind = (int) state.range (0);
        const auto count = (int) state.range (1);
        const auto minutes = (int) state.range (2);
        const auto urls = streamUrls ((StreamKind) kind, count);
        if (urls.isEmpty() || minutes < 20)
        {
            state.SkipWithError ("no live stream, or too short a run");
            return;
        }

        const MonitorRun run (urls);
        for (auto _ : state)
        {
            const auto launched = run.launch (state);
            if (launched == nullptr)
                return;
            auto& app = *launched;

            constexpr int sampleSeconds = 10, windowSeconds = 600;
            const auto start = juce::Time::getMillisecondCounterHiRes();
            const auto cpuAtStart = readProcessUse (app.getPid()).cpuSeconds;
            double first = 0.0, last = 0.0, most = 0.0;
            int firstCount = 0, lastCount = 0;
            for (int second = sampleSeconds; second <= minutes * 60; second += sampleSeconds)
            {
                const auto due = start + second * 1000.0;
                while (juce::Time::getMillisecondCounterHiRes() < due)
                    std::this_thread::sleep_for (std::chrono::milliseconds (200));

                const auto mib = readProcessUse (app.getPid()).residentBytes / (1024.0 * 1024.0);
                most = std::max (most, mib);
                if (second <= windowSeconds)
                {
                    first += mib;
                    ++firstCount;
                }
                if (second > minutes * 60 - windowSeconds)
                {
                    last += mib;
                    ++lastCount;
                }
            }
            first /= std::max (1, firstCount);
            last /= std::max (1, lastCount);

            const auto elapsedSeconds = (juce::Time::getMillisecondCounterHiRes() - start) / 1000.0;
            state.counters["core_share"] = (readProcessUse (app.getPid()).cpuSeconds - cpuAtStart) / elapsedSeconds;
            state.counters["first_10min_mib"] = first;
            state.counters["last_10min_mib"] = last;
            state.counters["most_mib"] = most;
            state.counters["change_percent"] = 100.0 * (last - first) / first;
            const auto shown = sourcesShown (run.port);
            state.counters["sources_up"] = shown.up;
            state.counters["sources_at_level"] = shown.atLevel;

            app.sendSignal (SIGTERM);
            state.counters["exit_code"] = app.waitForExit (30000);
        }
    }
}

BENCHMARK (headlessMonitor)->ArgNames ({ "kind", "sources" })->ArgsProduct ({ { 0, 1 }, { 1, 32, 128, 256 } })
    ->Iterations (1)->Unit (benchmark::kSecond)->UseRealTime();
BENCHMARK (ffmpegPerStream)->ArgNames ({ "kind", "sources" })->ArgsProduct ({ { 0, 1 }, { 1, 32 } })
    ->Iterations (1)->Unit (benchmark::kSecond)->UseRealTime();
BENCHMARK (headlessMonitorOverTime)->ArgNames ({ "kind", "sources", "minutes" })->Args ({ 1, 32, 60 })
    ->Iterations (1)->Unit (benchmark::kSecond)->UseRealTime();
