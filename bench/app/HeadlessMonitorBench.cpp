// The headless monitor with N live HLS sources (one live playlist of a 48 kHz stereo AAC tone,
// served from 127.0.0.1 under N paths): the real executable, as a server runs it, with
// --listen and --log. After a warm-up it reports the process's CPU time (utime + stime from
// /proc, every thread) over the measuring span as a share of one core, its resident memory
// (VmRSS) at the end, how many sources /metrics shows up, and how long SIGTERM takes to end it.
//
// Baseline, measured in the same run: what operators run today, one
// "ffmpeg -re -i URL -af ebur128 -f null -" process per stream, summed over the processes.
// Counters: share of one core, MiB resident, and for the baseline the ratio of its CPU and
// memory to the monitor's at the same N.

#include "tests/support/HttpClient.h"
#include "tests/support/MediaMaker.h"
#include "tests/support/RunningApp.h"
#include "tests/support/TestSupport.h"

#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
    constexpr int warmUpMs = 6000;
    constexpr int measureMs = 15000;
    constexpr double streamLevel = -23.0;

    struct ProcessUse
    {
        double cpuSeconds = 0.0;
        double residentBytes = 0.0;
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

        return use;
    }

    /** CPU share of one core over the measuring span and resident memory at its end, summed over the processes. */
    ProcessUse measure (const std::vector<int>& pids)
    {
        std::this_thread::sleep_for (std::chrono::milliseconds (warmUpMs));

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
        }

        const auto elapsedSeconds = (juce::Time::getMillisecondCounterHiRes() - before) / 1000.0;
        total.cpuSeconds = (total.cpuSeconds - cpuBefore) / elapsedSeconds;   // now a share of one core
        return total;
    }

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
    };

    LiveStreams& streams()
    {
        static LiveStreams instance;
        return instance;
    }

    std::map<int, ProcessUse> monitorUse;   // by N, for the baseline's ratios

    /** Sources whose halvarin_source_up is 1 on the monitor's page. */
    int sourcesUp (int port)
    {
        const auto page = halvarin::test::httpGet (port, "/metrics");
        if (page.status == 0)
            return 0;

        int up = 0;
        for (const auto& line : juce::StringArray::fromLines (page.body))
            up += line.startsWith ("halvarin_source_up{") && line.endsWith (" 1") ? 1 : 0;
        return up;
    }

    void headlessMonitor (benchmark::State& state)
    {
        const auto count = (int) state.range (0);
        auto& live = streams();
        if (! live.server.isRunning() || ! live.live.isReady())
        {
            state.SkipWithError ("no live stream");
            return;
        }

        halvarin::test::TempDir work { "headless_bench_run" };
        const auto port = halvarin::test::unusedPort();
        juce::StringArray arguments { "--headless", "--listen", "127.0.0.1:" + juce::String (port),
                                      "--log", (work / "monitor.jsonl").getFullPathName() };
        arguments.addArray (live.urls (count));

        for (auto _ : state)
        {
            halvarin::test::RunningApp app ({ .executable = juce::File (HALVARIN_APP_BINARY), .arguments = arguments,
                                               .unsetEnvironment = { "DISPLAY" } });
            if (! app.launch())
            {
                state.SkipWithError ("the monitor did not start");
                return;
            }

            const auto use = measure ({ app.getPid() });
            monitorUse[count] = use;
            state.counters["core_share"] = use.cpuSeconds;
            state.counters["core_share_per_source"] = use.cpuSeconds / count;
            state.counters["resident_mib"] = use.residentBytes / (1024.0 * 1024.0);
            state.counters["sources_up"] = sourcesUp (port);

            const auto stopSent = juce::Time::getMillisecondCounterHiRes();
            app.sendSignal (SIGTERM);
            state.counters["exit_code"] = app.waitForExit (30000);
            state.counters["stop_ms"] = juce::Time::getMillisecondCounterHiRes() - stopSent;
        }
    }

    void ffmpegPerStream (benchmark::State& state)
    {
        const auto count = (int) state.range (0);
        auto& live = streams();
        const auto urls = live.urls (count);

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

            const auto use = measure (pids);
            state.counters["core_share"] = use.cpuSeconds;
            state.counters["core_share_per_source"] = use.cpuSeconds / count;
            state.counters["resident_mib"] = use.residentBytes / (1024.0 * 1024.0);

            if (const auto found = monitorUse.find (count); found != monitorUse.end() && found->second.cpuSeconds > 0.0)
            {
                state.counters["cpu_vs_monitor"] = use.cpuSeconds / found->second.cpuSeconds;
                state.counters["memory_vs_monitor"] = use.residentBytes / found->second.residentBytes;
            }
        }
    }
}

BENCHMARK (headlessMonitor)->Arg (1)->Arg (32)->Arg (128)->Arg (256)->Iterations (1)->Unit (benchmark::kSecond)->UseRealTime();
BENCHMARK (ffmpegPerStream)->Arg (1)->Arg (32)->Iterations (1)->Unit (benchmark::kSecond)->UseRealTime();
