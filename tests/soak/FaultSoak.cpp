// The headless monitor under a long run of origin faults: many live HLS sources, each on a local
// server of its own, knocked down one fault at a time (origin down, error bursts, hanging answers,
// cut segments, a trickle) while /metrics is read every second for each source's way back, and
// the monitor's memory, descriptors and threads are sampled for growth.

#include "tests/support/LocalHttpServer.h"
#include "tests/support/MediaMaker.h"
#include "tests/support/RunningApp.h"
#include "tests/support/HttpClient.h"
#include "tests/support/TestSupport.h"

#include <sys/resource.h>

#include <csignal>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace halvarin::test;
using Clock = std::chrono::steady_clock;

namespace
{
    // A fault of D seconds waits at most the longest back-off (30 s) plus the open and stall
    // deadlines (about 10 s) beyond its end; 45 s leaves a little room for a loaded machine.
    constexpr double recoveryBoundSeconds = 45.0;
    constexpr double flatTolerancePercent = 5.0;

    struct Settings
    {
        int sources = 32;
        double minutes = 20.0;
        // Faults from the start, but the growth is judged only after it: each decoder thread's
        // allocator arena and the decoders' own buffers reach their working size under the first
        // rounds of faults, which is not growth.
        double warmUpMinutes = 0.0;
        double faultEvery = 60.0;   // seconds between a source's fault starts: this to twice this
        uint64_t seed = 0;
        bool seedGiven = false;
        bool checkFlat = false;
        juce::File app { HALVARIN_APP_BINARY };
    };

    std::optional<Settings> parse (int argc, char** argv)
    {
        Settings s;
        for (int i = 1; i < argc; ++i)
        {
            const std::string a = argv[i];
            const bool hasValue = i + 1 < argc;
            if (a == "--sources" && hasValue)            s.sources = std::atoi (argv[++i]);
            else if (a == "--minutes" && hasValue)       s.minutes = std::atof (argv[++i]);
            else if (a == "--warm-up" && hasValue)       s.warmUpMinutes = std::atof (argv[++i]);
            else if (a == "--fault-every" && hasValue)   s.faultEvery = std::atof (argv[++i]);
            else if (a == "--seed" && hasValue)          { s.seed = std::strtoull (argv[++i], nullptr, 10); s.seedGiven = true; }
            else if (a == "--app" && hasValue)           s.app = juce::File (juce::String (argv[++i]));
            else if (a == "--check-flat")                s.checkFlat = true;
            else if (a == "--no-check-flat")             s.checkFlat = false;
            else
            {
                std::cerr << "usage: " << argv[0] << " [--sources N] [--minutes M] [--warm-up M] [--fault-every SECONDS] [--seed S]"
                                                     " [--[no-]check-flat] [--app PATH]\n";
                return std::nullopt;
            }
        }
        if (s.sources < 1 || s.minutes <= 0.0 || s.faultEvery < 1.0 || s.warmUpMinutes < 0.0)
        {
            std::cerr << "--sources, --minutes and --fault-every must be positive, --warm-up not negative\n";
            return std::nullopt;
        }
        return s;
    }

    enum class Kind { originDown, errorBurst, hang, cutSegments, trickle };
    constexpr std::array allKinds { Kind::originDown, Kind::errorBurst, Kind::hang, Kind::cutSegments, Kind::trickle };

    const char* kindName (Kind k)
    {
        switch (k)
        {
            case Kind::originDown:  return "origin down";
            case Kind::errorBurst:  return "error burst";
            case Kind::hang:        return "hanging answers";
            case Kind::cutSegments: return "cut segments";
            case Kind::trickle:     return "trickle";
        }
        return "?";
    }

    /** A number with so many decimals (JUCE's own gives every digit for none). */
    std::string fixed (double value, int decimals)
    {
        char text[64];
        std::snprintf (text, sizeof (text), "%.*f", decimals, value);
        return text;
    }

    double secondsBetween (Clock::time_point from, Clock::time_point to)
    {
        return std::chrono::duration<double> (to - from).count();
    }

    Clock::time_point after (Clock::time_point t, double seconds)
    {
        return t + std::chrono::duration_cast<Clock::duration> (std::chrono::duration<double> (seconds));
    }

    /** One source: its own server, so that every fault hits it alone. */
    struct Source
    {
        enum class Phase { waiting, faulted, recovering };

        explicit Source (int index, uint64_t seed)
            : name ("s" + juce::String (index)), random (seed + 0x9e3779b97f4a7c15ULL * (uint64_t) (index + 1))
        {
        }

        juce::String name;
        std::mt19937_64 random;
        TempDir root { "fault_soak" };
        std::unique_ptr<LocalHttpServer> server;
        std::unique_ptr<LiveHls> live;
        juce::String url;

        Phase phase = Phase::waiting;
        Clock::time_point nextFault, faultStart, faultEnd;
        Kind kind = Kind::originDown;
        bool turned503 = false;
        bool late = false;       // past the bound, still waited for
        bool seenDown = false;   // down at some point since the fault began
        int faults = 0;

        double uniform (double low, double high) { return std::uniform_real_distribution<double> (low, high) (random); }

        juce::StringArray mediaPaths() const
        {
            juce::StringArray paths { "live/" + name + "/index.m3u8" };
            for (int i = 0; i < 6; ++i)
                paths.add ("live/segments/segment" + juce::String (i) + ".ts");
            return paths;
        }

        void setStatus (int code)
        {
            for (const auto& p : mediaPaths())
                server->setStatus (p, code);
        }

        void inject (Kind k)
        {
            kind = k;
            turned503 = false;
            switch (k)
            {
                case Kind::originDown:  server->setMode (LocalHttpServer::Mode::drop); break;
                case Kind::errorBurst:  setStatus (404); break;
                case Kind::hang:        server->holdPathsContaining ({}); break;
                // A few transport packets up to about half a segment (one is some 35 kB).
                case Kind::cutSegments: server->cutBodiesOfPathsContaining ("/live/segments/", (int) uniform (188 * 4, 16000)); break;
                // A tenth of what the stream needs.
                case Kind::trickle:     server->setPacing (2000); break;
            }
        }

        void halfway()
        {
            if (kind == Kind::errorBurst && ! turned503)
            {
                setStatus (503);
                turned503 = true;
            }
        }

        void clear()
        {
            switch (kind)
            {
                case Kind::originDown:  server->setMode (LocalHttpServer::Mode::serve); break;
                case Kind::errorBurst:  setStatus (0); break;
                case Kind::hang:        server->serveEverything(); break;
                case Kind::cutSegments: server->cutBodiesOfPathsContaining ({}, -1); break;
                case Kind::trickle:     server->setPacing (0); break;
            }
        }
    };

    /** Per source name: whether /metrics shows it up and live. */
    std::map<juce::String, bool> readHealth (int port)
    {
        std::map<juce::String, bool> up, live;
        const auto answer = httpGet (port, "/metrics", 5000);
        if (answer.status != 200)
            return {};

        for (const auto& line : juce::StringArray::fromLines (answer.body))
        {
            const bool isUp = line.startsWith ("halvarin_source_up{");
            const bool isLive = line.startsWith ("halvarin_source_health{") && line.contains ("state=\"live\"");
            if (! isUp && ! isLive)
                continue;
            const auto name = line.fromFirstOccurrenceOf ("name=\"", false, false).upToFirstOccurrenceOf ("\"", false, false);
            const bool one = line.trimEnd().endsWith ("} 1");
            (isUp ? up : live)[name] = one;
        }

        std::map<juce::String, bool> healthy;
        for (const auto& [name, isUp] : up)
            healthy[name] = isUp && live[name];
        return healthy;
    }

    struct ProcessSample
    {
        double rssKb = 0, descriptors = 0, threads = 0;
    };

    std::optional<ProcessSample> sampleProcess (int pid)
    {
        const juce::File proc ("/proc/" + juce::String (pid));
        const auto status = juce::StringArray::fromLines ((proc.getChildFile ("status")).loadFileAsString());
        ProcessSample s;
        bool found = false;
        for (const auto& line : status)
        {
            if (line.startsWith ("VmRSS:"))
            {
                s.rssKb = line.fromFirstOccurrenceOf (":", false, false).trim().getDoubleValue();
                found = true;
            }
            else if (line.startsWith ("Threads:"))
            {
                s.threads = line.fromFirstOccurrenceOf (":", false, false).trim().getDoubleValue();
            }
        }
        s.descriptors = proc.getChildFile ("fd").getNumberOfChildFiles (juce::File::findFilesAndDirectories | juce::File::ignoreHiddenFiles, "*");
        if (! found)
            return std::nullopt;
        return s;
    }

    double median (std::vector<double> v)
    {
        if (v.empty())
            return 0.0;
        std::sort (v.begin(), v.end());
        const auto n = v.size();
        return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
    }

    /** Held answers stay open on the servers until they go: room for a long run of them. */
    void raiseDescriptorLimit()
    {
        rlimit limit {};
        if (::getrlimit (RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max)
        {
            limit.rlim_cur = limit.rlim_max;
            ::setrlimit (RLIMIT_NOFILE, &limit);
        }
    }

    int soak (const Settings& settings)
    {
        const auto seed = settings.seedGiven ? settings.seed : std::random_device {}() * 0x100000001ULL + std::random_device {}();
        std::cout << "fault soak: " << settings.sources << " sources, " << settings.minutes << " min after a "
                  << settings.warmUpMinutes << " min warm-up, a fault per source every "
                  << settings.faultEvery << "-" << 2 * settings.faultEvery << " s, seed " << seed << std::endl;
        raiseDescriptorLimit();

        std::vector<std::unique_ptr<Source>> sources;
        const auto setupStart = Clock::now();
        for (int i = 0; i < settings.sources; ++i)
        {
            auto s = std::make_unique<Source> (i, seed);
            s->server = std::make_unique<LocalHttpServer> (s->root.getFile());
            if (! s->server->isRunning())
            {
                std::cerr << "no port for a server\n";
                return 2;
            }
            s->live = std::make_unique<LiveHls> (*s->server, -23.0);
            if (! s->live->isReady())
            {
                std::cerr << "the live stream's segments could not be made\n";
                return 2;
            }
            s->url = s->live->url (s->name);
            sources.push_back (std::move (s));
        }
        std::cout << "servers ready in " << fixed (secondsBetween (setupStart, Clock::now()), 1) << " s" << std::endl;

        const int port = unusedPort();
        juce::StringArray arguments { "--headless", "--listen", "127.0.0.1:" + juce::String (port) };
        for (const auto& s : sources)
            arguments.addArray ({ "--name", s->name, s->url });
        RunningApp app ({ .executable = settings.app, .arguments = arguments, .unsetEnvironment = { "DISPLAY" } });
        if (! app.launch())
        {
            std::cerr << "could not start " << settings.app.getFullPathName() << "\n";
            return 2;
        }

        const auto tellOutput = [&app]
        {
            std::cerr << "--- the monitor's output (end) ---\n" << app.getOutput().getLastCharacters (4000) << "\n";
        };

        // Every source up and live before the first fault; the run's clock starts then.
        const bool allUp = waitUntil ([&]
        {
            const auto health = readHealth (port);
            return (int) health.size() == settings.sources
                && std::all_of (health.begin(), health.end(), [] (const auto& h) { return h.second; });
        }, 120000, 1000);
        if (! allUp)
        {
            std::cerr << "not every source came up within 120 s\n";
            tellOutput();
            return 2;
        }

        const auto start = Clock::now();
        const auto end = after (start, (settings.warmUpMinutes + settings.minutes) * 60.0);
        std::cout << "all " << settings.sources << " sources live after " << fixed (secondsBetween (setupStart, start), 1)
                  << " s; faults begin" << std::endl;

        for (auto& s : sources)
            s->nextFault = after (start, s->uniform (0.0, settings.faultEvery));

        std::map<Kind, int> injected;
        std::vector<double> recoveries;
        int wentDown = 0;
        juce::StringArray failures;
        std::vector<std::pair<double, ProcessSample>> samples;
        auto nextSample = start;
        bool appDied = false;

        for (auto tick = start;; tick = after (tick, 1.0))
        {
            std::this_thread::sleep_until (tick);
            const auto now = Clock::now();

            if (! app.isRunning())
            {
                appDied = true;
                std::cerr << "the monitor ended during the run\n";
                tellOutput();
                break;
            }

            if (now >= nextSample && now <= end)
            {
                if (const auto sample = sampleProcess (app.getPid()))
                {
                    samples.emplace_back (secondsBetween (start, now), *sample);
                    // The course, not only the two ends: warming up and growing look alike at the ends.
                    if (samples.size() % 6 == 1)
                        std::cout << "[" << fixed (secondsBetween (start, now), 0) << " s] monitor: " << fixed (sample->rssKb, 0)
                                  << " kB resident, " << sample->descriptors << " descriptors, " << sample->threads << " threads" << std::endl;
                }
                nextSample = after (nextSample, 10.0);
            }

            bool anyPending = false;
            const bool needHealth = std::any_of (sources.begin(), sources.end(),
                                                 [] (const auto& s) { return s->phase != Source::Phase::waiting; });
            const auto health = needHealth ? readHealth (port) : std::map<juce::String, bool> {};

            for (auto& s : sources)
            {
                const auto it = health.find (s->name);
                const bool healthy = it != health.end() && it->second;

                switch (s->phase)
                {
                    case Source::Phase::waiting:
                    {
                        if (now < s->nextFault)
                            break;
                        const auto duration = s->uniform (5.0, 20.0);
                        const auto kind = allKinds[(size_t) std::uniform_int_distribution<int> (0, (int) allKinds.size() - 1) (s->random)];
                        const auto interval = s->uniform (settings.faultEvery, 2.0 * settings.faultEvery);
                        // A fault that could not end before the run does is not begun.
                        if (after (now, duration) > end)
                        {
                            s->nextFault = Clock::time_point::max();
                            break;
                        }
                        s->inject (kind);
                        ++injected[kind];
                        ++s->faults;
                        s->phase = Source::Phase::faulted;
                        s->faultStart = now;
                        s->faultEnd = after (now, duration);
                        s->nextFault = after (now, interval);
                        s->late = false;
                        std::cout << "[" << fixed (secondsBetween (start, now), 0) << " s] " << s->name << ": "
                                  << kindName (kind) << " for " << fixed (duration, 1) << " s" << std::endl;
                        break;
                    }
                    case Source::Phase::faulted:
                    {
                        anyPending = true;
                        if (now >= after (s->faultStart, secondsBetween (s->faultStart, s->faultEnd) / 2.0))
                            s->halfway();
                        if (now >= s->faultEnd)
                        {
                            // Timed from the moment it is lifted, at most a tick after it was due.
                            s->clear();
                            s->faultEnd = now;
                            s->phase = Source::Phase::recovering;
                        }
                        break;
                    }
                    case Source::Phase::recovering:
                    {
                        anyPending = true;
                        const auto waited = secondsBetween (s->faultEnd, now);
                        if (healthy)
                        {
                            recoveries.push_back (std::max (0.0, waited));
                            std::cout << "[" << fixed (secondsBetween (start, now), 0) << " s] " << s->name << " back "
                                      << fixed (waited, 1) << " s after its " << kindName (s->kind) << " ended"
                                      << (s->seenDown ? "" : " (never went down)") << (s->late ? ", too late" : "") << std::endl;
                            s->phase = Source::Phase::waiting;
                            // A source's next fault begins no sooner than a few seconds of being back.
                            s->nextFault = std::max (s->nextFault, after (now, 5.0));
                        }
                        else if (waited > recoveryBoundSeconds && ! s->late)
                        {
                            s->late = true;
                            failures.add (s->name + " (" + kindName (s->kind) + " at " + juce::String (fixed (secondsBetween (start, s->faultStart), 0))
                                          + " s) not back " + juce::String (fixed (recoveryBoundSeconds, 0)) + " s after its end");
                            std::cout << "  " << failures.strings.getLast() << std::endl;
                        }
                        else if (waited > 300.0)
                        {
                            s->phase = Source::Phase::waiting;   // given up on
                            s->nextFault = Clock::time_point::max();
                        }
                        break;
                    }
                }

                // Whether it went down at all while faulted: the fault was felt, not buffered over.
                if (s->phase != Source::Phase::waiting && ! healthy && ! s->seenDown)
                {
                    s->seenDown = true;
                    ++wentDown;
                }
                if (s->phase == Source::Phase::waiting)
                    s->seenDown = false;
            }

            // Past the end, only the sources still on their way back are waited for, each to its bound.
            if (now >= end && ! anyPending)
                break;
            if (now >= after (end, recoveryBoundSeconds + 5.0))
                break;
        }

        for (const auto& s : sources)
            if (s->phase != Source::Phase::waiting && ! s->late)
                failures.add (s->name + " (" + kindName (s->kind) + ") not back when the run ended");

        // A source taken as back at once may still go down as its buffer runs dry: every one must be
        // up at the end (the bound again, for any such late fall).
        if (! appDied)
        {
            juce::StringArray down;
            waitUntil ([&]
            {
                down.clear();
                const auto health = readHealth (port);
                for (const auto& s : sources)
                    if (const auto it = health.find (s->name); it == health.end() || ! it->second)
                        down.add (s->name);
                return down.isEmpty();
            }, (int) (recoveryBoundSeconds * 1000), 1000);
            for (const auto& name : down)
                failures.add (name + " not up at the end of the run");
        }

        app.sendSignal (SIGTERM);
        const int exitCode = app.waitForExit (30000);

        //==============================================================================
        std::cout << "\n== summary (seed " << seed << ")\n";
        int total = 0;
        for (const auto k : allKinds)
        {
            std::cout << "  " << kindName (k) << ": " << injected[k] << " injected\n";
            total += injected[k];
        }
        std::cout << "  faults: " << total << ", felt by the monitor (source down at some point): " << wentDown << "\n";
        const auto [fewest, most] = std::minmax_element (sources.begin(), sources.end(),
                                                         [] (const auto& a, const auto& b) { return a->faults < b->faults; });
        std::cout << "  faults per source: " << (*fewest)->faults << " to " << (*most)->faults << "\n";
        if (! recoveries.empty())
            std::cout << "  recoveries: " << recoveries.size() << ", worst " << fixed (*std::max_element (recoveries.begin(), recoveries.end()), 1)
                      << " s, median " << fixed (median (recoveries), 1) << " s after the fault's end (bound "
                      << fixed (recoveryBoundSeconds, 0) << " s)\n";
        std::cout << "  not recovered within the bound: " << (failures.isEmpty() ? "none" : "") << "\n";
        for (const auto& f : failures)
            std::cout << "    " << f << "\n";

        bool grew = false;
        const double warmUpSeconds = settings.warmUpMinutes * 60.0;
        const double runSeconds = warmUpSeconds + settings.minutes * 60.0;
        const double window = settings.minutes >= 10.0 ? 300.0 : settings.minutes * 60.0 / 4.0;
        const auto average = [&] (double from, double to, double ProcessSample::*field)
        {
            double sum = 0;
            int n = 0;
            for (const auto& [t, s] : samples)
                if (t >= from && t < to)
                {
                    sum += s.*field;
                    ++n;
                }
            return n > 0 ? sum / n : 0.0;
        };
        if (warmUpSeconds > 0.0)
            std::cout << "  the monitor after its " << fixed (settings.warmUpMinutes, 1) << " min warm-up: resident memory "
                      << fixed (average (0.0, 60.0, &ProcessSample::rssKb), 0) << " kB in the first minute, "
                      << fixed (average (warmUpSeconds - 60.0, warmUpSeconds, &ProcessSample::rssKb), 0) << " kB in the last\n";
        std::cout << "  the monitor, first " << fixed (window / 60.0, 1) << " min " << (warmUpSeconds > 0.0 ? "after the warm-up " : "")
                  << "against the last (" << samples.size() << " samples):\n";
        for (const auto& [label, field] : { std::pair { "resident memory (kB)", &ProcessSample::rssKb },
                                            std::pair { "open descriptors", &ProcessSample::descriptors },
                                            std::pair { "threads", &ProcessSample::threads } })
        {
            const auto first = average (warmUpSeconds, warmUpSeconds + window, field);
            const auto last = average (runSeconds - window, runSeconds + 1.0, field);
            const auto change = first > 0 ? (last - first) * 100.0 / first : 0.0;
            std::cout << "    " << label << ": " << fixed (first, 1) << " -> " << fixed (last, 1) << " ("
                      << (change >= 0 ? "+" : "") << fixed (change, 1) << " %)\n";
            if (change > flatTolerancePercent)
                grew = true;
        }
        std::cout << "  the monitor's exit on SIGTERM: " << exitCode << std::endl;

        if (appDied || ! failures.isEmpty() || exitCode != 0)
            return 1;
        if (settings.checkFlat && grew)
        {
            std::cout << "growth beyond " << flatTolerancePercent << " % (--check-flat)" << std::endl;
            return 1;
        }
        return 0;
    }
}

int main (int argc, char** argv)
{
    const auto settings = parse (argc, argv);
    if (! settings)
        return 2;
    return soak (*settings);
}
