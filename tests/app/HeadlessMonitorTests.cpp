// The real executable in headless mode, with DISPLAY unset: local media and live HLS from
// 127.0.0.1, scraped over HTTP, its log read as it grows, Prometheus itself scraping it,
// signals that rotate its log and stop it, and every source health side by side.

#include "HealthCases.h"
#include "WebFixtures.h"
#include "sources/SourceHealth.h"
#include "tests/support/HttpClient.h"
#include "tests/support/MediaMaker.h"
#include "tests/support/RunningApp.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#include <csignal>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>

using namespace halvarin::test;

namespace
{
    const juce::File appBinary { HALVARIN_APP_BINARY };

    /** A scrape: "family{labels}" -> value. */
    using Series = std::map<juce::String, double>;

    Series parseMetrics (const juce::String& text)
    {
        Series series;
        for (const auto& line : juce::StringArray::fromLines (text))
            if (line.isNotEmpty() && ! line.startsWith ("#"))
                series[line.upToLastOccurrenceOf (" ", false, false)] = line.fromLastOccurrenceOf (" ", false, false).getDoubleValue();
        return series;
    }

    std::optional<double> find (const Series& series, const juce::String& key)
    {
        const auto found = series.find (key);
        return found == series.end() ? std::nullopt : std::optional<double> (found->second);
    }

    /** The log's lines so far, each parsed; an invalid line comes back as a void var. */
    std::vector<juce::var> readLog (const juce::File& file)
    {
        std::vector<juce::var> lines;
        for (const auto& line : juce::StringArray::fromLines (file.loadFileAsString()))
            if (line.isNotEmpty())
                lines.push_back (juce::JSON::parse (line));
        return lines;
    }

    /** The real Prometheus on a free port of 127.0.0.1, scraping every second with the given
        scrape_configs entries (YAML, indented as list items under scrape_configs). */
    class Prometheus : public RunningApp
    {
    public:
        Prometheus (const juce::File& dir, const juce::String& scrapeConfigs, int portToUse = unusedPort())
            : RunningApp (optionsFor (dir, scrapeConfigs, portToUse)), port (portToUse)
        {
        }

        const int port;

    private:
        static RunningApp::Options optionsFor (const juce::File& dir, const juce::String& scrapeConfigs, int port)
        {
            const auto config = dir.getChildFile ("prometheus.yml");
            (void) config.replaceWithText ("global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                                           "scrape_configs:\n" + scrapeConfigs, false, false, "\n");
            return { .executable = juce::File ("/usr/bin/prometheus"),
                     .arguments = { "--config.file=" + config.getFullPathName(),
                                    "--storage.tsdb.path=" + dir.getChildFile ("data").getFullPathName(),
                                    "--web.listen-address=127.0.0.1:" + juce::String (port) },
                     .outputFile = dir.getChildFile ("output.txt") };
        }
    };

    /** Where the log and the metrics name each reading. */
    struct ReadingName { const char* logKey; const char* family; };
    constexpr ReadingName readingNames[] {
        { "momentary_lufs",      "halvarin_momentary_lufs" },
        { "short_term_lufs",     "halvarin_short_term_lufs" },
        { "integrated_lufs",     "halvarin_integrated_lufs" },
        { "loudness_range_lu",   "halvarin_loudness_range_lu" },
        { "true_peak_dbtp",      "halvarin_true_peak_dbtp" },
        { "max_momentary_lufs",  "halvarin_max_momentary_lufs" },
        { "max_short_term_lufs", "halvarin_max_short_term_lufs" },
    };

    constexpr double levelA = -23.0, levelB = -18.0;   // dBFS per channel of the two live tones: their LUFS
    constexpr int sourceCount = 5;

    /** One headless instance for every check, in the order a day of monitoring meets them: a
        local file (source 1, "Local file"), two live HLS streams at known levels (sources 2
        and 3, the second published under its URL, which carries a token), a DASH recording
        (source 4, "DASH": its segments pass through temporary files) and a video page
        (source 5, "Page": resolved by a stand-in yt-dlp that leaves a child of its own behind,
        which the resolver must end). */
    class HeadlessMonitorRun : public ::testing::Test
    {
    protected:
        void launch()
        {
            ASSERT_TRUE (RunningApp::adoptOrphans());
            ASSERT_TRUE (serverA.isRunning() && serverB.isRunning());
            ASSERT_TRUE (liveA.isReady() && liveB.isReady());
            ASSERT_TRUE (makeMedia (mediaFile, tone (120.0), { "-c:a", "aac", "-b:a", "128k" }));
            ASSERT_TRUE (makeStaticDash (dir / "dash", 120.0, 2.0, false));

            port = unusedPort();
            hlsB = liveB.url ("b");
            hlsBPublished = "127.0.0.1:" + juce::String (serverB.getPort()) + "/" + juce::String::charToString ((juce::juce_wchar) 0x2026) + "/index.m3u8";
            temporaryFolder = std::make_unique<PrivateTemporaryFolder>();
            app = std::make_unique<RunningApp> (RunningApp::Options {
                .executable = appBinary,
                .arguments = { "--headless", "--listen", "127.0.0.1:" + juce::String (port), "--enable-reset",
                               "--log", logFile.getFullPathName(),
                               "--name", "Local file", mediaFile.getFullPathName(),
                               "--name", "Live A", liveA.url ("a"),
                               hlsB + "?token=s3cr3t",
                               "--name", "DASH", serverA.url ("dash/manifest.mpd"),
                               "--name", "Page", "https://www.youtube.com/watch?v=headlessPage" },
                .environment = { { "PATH", (dir / "bin").getFullPathName() + ":" + juce::SystemStats::getEnvironmentVariable ("PATH", {}) } },
                .unsetEnvironment = { "DISPLAY" },
                .outputFile = dir / "app_output.txt" });
            ASSERT_TRUE (app->launch());
            ASSERT_TRUE (waitUntil ([this] { return httpGet (port, "/healthz").status == 200; }, 10000))
                << app->getOutput();
        }

        void checkMetering();
        void checkLogAgreesWithMetrics();
        void checkPrometheusScrape();
        void checkResets();
        void checkLogRotation();
        void checkStop();

        Series scrape() const
        {
            const auto answer = httpGet (port, "/metrics");
            EXPECT_EQ (answer.status, 200);
            return parseMetrics (answer.body);
        }

        /** Waits until every source's integrated loudness has a value in a scrape. */
        bool waitForIntegratedEverywhere (int timeoutMs) const
        {
            return waitUntil ([this] { const auto series = scrape();
                                       for (int i = 1; i <= sourceCount; ++i)
                                           if (! find (series, seriesOf ("halvarin_integrated_lufs", i)))
                                               return false;
                                       return true; }, timeoutMs, 200);
        }

        juce::String name (int source) const
        {
            // The unnamed URL is published as its host and last path segment: no path, no token.
            return source == 1 ? "Local file" : source == 2 ? "Live A" : source == 3 ? hlsBPublished : source == 4 ? "DASH" : "Page";
        }

        juce::String seriesOf (const char* family, int source, const juce::String& extraLabel = {}) const
        {
            return juce::String (family) + "{source=\"" + juce::String (source) + "\",name=\"" + name (source) + "\""
                 + (extraLabel.isEmpty() ? juce::String() : "," + extraLabel) + "}";
        }

        TempDir dir { "headless_monitor" };
        LocalHttpServer serverA { dir.getFile() }, serverB { dir.getFile() };   // one live stream each
        LiveHls liveA { serverA, levelA };
        LiveHls liveB { serverB, levelB };
        juce::File mediaFile = dir / "programme.m4a";
        // First on the app's PATH: the page is the first live stream again; the sleep stays behind.
        StandInYtDlp ytDlp { "case \"$1\" in --version) echo 2025.01.01; exit 0;; esac\n"
                             "sleep 300 &\n"
                             "echo '" + liveA.url ("page") + "'\n", dir / "bin" };
        juce::File logFile = dir / "monitor.jsonl";
        juce::String hlsB, hlsBPublished;
        int port = 0;
        std::unique_ptr<PrivateTemporaryFolder> temporaryFolder;   // the app's TMPDIR: nothing may stay there
        std::unique_ptr<RunningApp> app;
    };
}

TEST_F (HeadlessMonitorRun, MetersServesLogsResetsRotatesAndStopsWithoutADisplay)
{
    ASSERT_NO_FATAL_FAILURE (launch());

    // The log is read before any reset: a reset adds a line of its own.
    { SCOPED_TRACE ("metering");    ASSERT_NO_FATAL_FAILURE (checkMetering()); }
    { SCOPED_TRACE ("log");         ASSERT_NO_FATAL_FAILURE (checkLogAgreesWithMetrics()); }
    { SCOPED_TRACE ("prometheus");  ASSERT_NO_FATAL_FAILURE (checkPrometheusScrape()); }
    { SCOPED_TRACE ("resets");      ASSERT_NO_FATAL_FAILURE (checkResets()); }
    { SCOPED_TRACE ("rotation");    ASSERT_NO_FATAL_FAILURE (checkLogRotation()); }
    { SCOPED_TRACE ("stop");        ASSERT_NO_FATAL_FAILURE (checkStop()); }
}

void HeadlessMonitorRun::checkMetering()
{
    ASSERT_TRUE (waitForIntegratedEverywhere (15000)) << app->getOutput();

    const auto series = scrape();
    const double levels[] { -23.0, levelA, levelB, -23.0, levelA };
    for (int i = 1; i <= sourceCount; ++i)
    {
        SCOPED_TRACE (i);
        // Steady tones: every reading is the tone's level (a peak of L dBFS reads L LUFS).
        EXPECT_NEAR (find (series, seriesOf ("halvarin_integrated_lufs", i)).value_or (0), levels[i - 1], 0.2);
        EXPECT_NEAR (find (series, seriesOf ("halvarin_momentary_lufs", i)).value_or (0), levels[i - 1], 0.3);
        for (const auto* channel : { "left", "right" })
            EXPECT_NEAR (find (series, seriesOf ("halvarin_sample_peak_dbfs", i, "channel=\"" + juce::String (channel) + "\"")).value_or (0),
                         levels[i - 1], 0.3) << channel;
        EXPECT_EQ (find (series, seriesOf ("halvarin_source_health", i, "state=\"live\"")), 1.0);
    }

    const auto page = httpGet (port, "/metrics").body;
    EXPECT_FALSE (page.contains ("s3cr3t")) << "a URL's query reached the metrics";
    EXPECT_EQ (httpGet (port, "/healthz").status, 200);

    // The page passes Prometheus' own linter.
    const auto pageFile = dir / "scrape.txt";
    ASSERT_TRUE (pageFile.replaceWithText (page, false, false, "\n"));
    juce::String lint;
    EXPECT_EQ (run ({ "/bin/sh", "-c", "promtool check metrics < '" + pageFile.getFullPathName() + "'" }, 30000, &lint), 0) << lint;
}

void HeadlessMonitorRun::checkLogAgreesWithMetrics()
{
    // A scrape names its snapshot's time; the log lines of that snapshot carry the same.
    const auto series = scrape();
    const auto snapshotTime = find (series, "halvarin_snapshot_timestamp_seconds");
    ASSERT_TRUE (snapshotTime.has_value());
    const auto snapshotMs = (juce::int64) std::llround (*snapshotTime * 1000.0);

    std::vector<juce::var> lines;
    const auto ofSnapshot = [&]
    {
        std::vector<juce::var> found;
        for (const auto& line : readLog (logFile))
            if (juce::Time::fromISO8601 (line["time"].toString()).toMilliseconds() == snapshotMs)
                found.push_back (line);
        return found;
    };
    ASSERT_TRUE (waitUntil ([&] { lines = ofSnapshot(); return lines.size() == sourceCount; }, 3000, 50))
        << "lines of " << snapshotMs << ": " << lines.size();

    for (const auto& line : lines)
    {
        const int source = line["source"];
        SCOPED_TRACE (source);
        ASSERT_TRUE (source >= 1 && source <= sourceCount);
        EXPECT_EQ (line["name"].toString(), name (source));
        EXPECT_EQ (line["health"].toString(), "live");

        for (const auto& reading : readingNames)
        {
            SCOPED_TRACE (reading.logKey);
            const auto logged = line[reading.logKey];
            const auto exported = find (series, seriesOf (reading.family, source));
            ASSERT_TRUE (line.getDynamicObject()->hasProperty (reading.logKey));
            ASSERT_EQ (logged.isDouble() || logged.isInt() || logged.isInt64(), exported.has_value());
            if (exported)
                EXPECT_NEAR ((double) logged, *exported, 1e-9 * std::abs (*exported));
        }

        for (const auto* channel : { "left", "right" })
        {
            const auto exported = find (series, seriesOf ("halvarin_sample_peak_dbfs", source, "channel=\"" + juce::String (channel) + "\""));
            ASSERT_TRUE (exported.has_value()) << channel;
            EXPECT_NEAR ((double) line["sample_peaks_dbfs"][channel], *exported, 1e-9 * std::abs (*exported)) << channel;
        }
    }

    // Every line is valid JSON, and each source has one line for each second, none twice and none missing.
    ASSERT_TRUE (waitUntil ([this] { return readLog (logFile).size() >= 4 * sourceCount; }, 6000, 100));
    std::map<int, std::vector<juce::int64>> seconds;
    for (const auto& line : readLog (logFile))
    {
        ASSERT_TRUE (line.isObject()) << "an invalid line";
        seconds[(int) line["source"]].push_back (juce::Time::fromISO8601 (line["time"].toString()).toMilliseconds() / 1000);
    }

    ASSERT_EQ (seconds.size(), (size_t) sourceCount);
    for (const auto& [source, list] : seconds)
    {
        SCOPED_TRACE (source);
        ASSERT_GE (list.size(), 4u);
        for (size_t i = 1; i < list.size(); ++i)
            EXPECT_EQ (list[i], list[i - 1] + 1) << "line " << i;
    }
}

void HeadlessMonitorRun::checkPrometheusScrape()
{
    TempDir prometheusDir { "prometheus" };
    Prometheus prometheus (prometheusDir.getFile(), "  - job_name: halvarin\n    static_configs:\n"
                                                   "      - targets: ['127.0.0.1:" + juce::String (port) + "']\n");
    const auto prometheusPort = prometheus.port;
    ASSERT_TRUE (prometheus.launch());

    // query -> source number -> value
    const auto query = [prometheusPort] (const juce::String& promql)
    {
        std::map<int, double> values;
        const auto answer = httpGet (prometheusPort, "/api/v1/query?query=" + juce::URL::addEscapeChars (promql, true));
        const auto json = juce::JSON::parse (answer.body);
        if (const auto* results = json["data"]["result"].getArray())
            for (const auto& result : *results)
                values[result["metric"]["source"].toString().getIntValue()] = result["value"][1].toString().getDoubleValue();
        return values;
    };

    std::map<int, double> integrated, up;
    const auto bothLive = [&]
    {
        integrated = query ("halvarin_integrated_lufs{source=~\"2|3\"}");
        up = query ("halvarin_source_up{source=~\"2|3\"}");
        return integrated.size() == 2 && up.size() == 2;
    };
    ASSERT_TRUE (waitUntil (bothLive, 30000, 500)) << prometheus.getOutput();

    EXPECT_NEAR (integrated[2], levelA, 0.2);
    EXPECT_NEAR (integrated[3], levelB, 0.2);
    EXPECT_EQ (up[2], 1.0);
    EXPECT_EQ (up[3], 1.0);

    // The test's own Prometheus goes before the app's orphans are counted.
    ASSERT_TRUE (prometheus.sendSignal (SIGTERM));
    EXPECT_EQ (prometheus.waitForExit (10000), 0);
}

void HeadlessMonitorRun::checkResets()
{
    struct Refused { const char* path; int status; };
    for (const auto& refused : { Refused { "/reset?source=6", 404 }, Refused { "/reset?source=0", 400 },
                                 Refused { "/reset?source=two", 400 } })
        EXPECT_EQ (httpPost (port, refused.path).status, refused.status) << refused.path;

    // The answer comes once the reset is published: the next scrape shows it.
    struct Case { const char* path; std::vector<int> cleared; };
    for (const auto& reset : { Case { "/reset?source=2", { 2 } }, Case { "/reset", { 1, 2, 3, 4, 5 } } })
    {
        SCOPED_TRACE (reset.path);
        ASSERT_TRUE (waitForIntegratedEverywhere (5000));
        ASSERT_EQ (httpPost (port, reset.path).status, 200);

        const auto series = scrape();
        for (int i = 1; i <= sourceCount; ++i)
        {
            const bool cleared = std::find (reset.cleared.begin(), reset.cleared.end(), i) != reset.cleared.end();
            EXPECT_EQ (find (series, seriesOf ("halvarin_integrated_lufs", i)).has_value(), ! cleared) << i;
        }

        // Measurement goes on: the values come back.
        EXPECT_TRUE (waitForIntegratedEverywhere (5000));
    }
}

void HeadlessMonitorRun::checkLogRotation()
{
    const auto rotated = dir / "monitor.jsonl.1";
    ASSERT_TRUE (logFile.moveFileTo (rotated));
    ASSERT_TRUE (app->sendSignal (SIGHUP));

    ASSERT_TRUE (waitUntil ([&] { return readLog (logFile).size() >= (size_t) sourceCount * 2; }, 5000, 100));
    for (const auto& line : readLog (logFile))
        EXPECT_TRUE (line.isObject());

    // The old file stopped growing once the new one began.
    const auto rotatedSize = rotated.getSize();
    ASSERT_TRUE (waitUntil ([&] { return readLog (logFile).size() >= (size_t) sourceCount * 3; }, 5000, 100));
    EXPECT_EQ (rotated.getSize(), rotatedSize);
}

void HeadlessMonitorRun::checkStop()
{
    const auto sent = juce::Time::getMillisecondCounterHiRes();
    ASSERT_TRUE (app->sendSignal (SIGTERM));
    EXPECT_EQ (app->waitForExit (5000), 0) << app->getOutput();
    EXPECT_LT (juce::Time::getMillisecondCounterHiRes() - sent, 1000.0);

    EXPECT_TRUE (waitUntil ([this] { return app->orphans().isEmpty(); }, 1000)) << app->orphans().joinIntoString (", ");
    const auto left = temporaryFolder->getFile().findChildFiles (juce::File::findFilesAndDirectories, true);
    EXPECT_TRUE (left.isEmpty()) << left.size() << " left, the first " << left.getFirst().getFullPathName();
}

TEST (HeadlessCommandLine, SigintStopsWithinASecond)
{
    TempDir dir { "headless_sigint" };
    const auto media = dir / "tone.wav";
    ASSERT_TRUE (makeMedia (media, tone (30.0, 1)));

    const auto port = unusedPort();
    RunningApp app ({ .executable = appBinary,
                      .arguments = { "--headless", "--listen", "127.0.0.1:" + juce::String (port), "--log", "-", media.getFullPathName() },
                      .unsetEnvironment = { "DISPLAY" } });
    ASSERT_TRUE (app.launch());
    ASSERT_TRUE (waitUntil ([&] { return app.getOutput().contains ("\"integrated_lufs\":-2"); }, 10000)) << app.getOutput();

    // Started without --enable-reset: nothing can be cleared over HTTP.
    EXPECT_EQ (httpPost (port, "/reset").status, 403);

    // The descriptor soft limit is raised to the hard one, so many clients cannot starve the sources.
    const auto limits = juce::File ("/proc/" + juce::String (app.getPid()) + "/limits").loadFileAsString();
    const auto openFiles = juce::StringArray::fromTokens (limits.fromFirstOccurrenceOf ("Max open files", false, false)
                                                                .upToFirstOccurrenceOf ("\n", false, false), true);
    ASSERT_GE (openFiles.size(), 2) << limits;
    EXPECT_EQ (openFiles[0], openFiles[1]) << limits;

    const auto sent = juce::Time::getMillisecondCounterHiRes();
    ASSERT_TRUE (app.sendSignal (SIGINT));
    EXPECT_EQ (app.waitForExit (5000), 0) << app.getOutput();
    EXPECT_LT (juce::Time::getMillisecondCounterHiRes() - sent, 1000.0);
}

// A log whose reader hangs (a FIFO nobody reads) fills and stays full: snapshots and the
// endpoint go on, and SIGTERM still ends the process within a second.
TEST (HeadlessCommandLine, AStuckLogHoldsUpNeitherSnapshotsNorAStop)
{
    TempDir dir { "headless_stuck_log" };
    const auto media = dir / "tone.wav";
    ASSERT_TRUE (makeMedia (media, tone (60.0, 1)));
    const auto fifo = dir / "log.fifo";
    ASSERT_EQ (::mkfifo (fifo.getFullPathName().toRawUTF8(), 0600), 0);
    const int reader = ::open (fifo.getFullPathName().toRawUTF8(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE (reader, 0);
    ::fcntl (reader, F_SETPIPE_SZ, 4096);   // full after a few seconds of four lines a second

    const auto port = unusedPort();
    juce::StringArray arguments { "--headless", "--listen", "127.0.0.1:" + juce::String (port), "--log", fifo.getFullPathName() };
    for (int i = 0; i < 4; ++i)
        arguments.add (media.getFullPathName());
    RunningApp app ({ .executable = appBinary, .arguments = arguments, .unsetEnvironment = { "DISPLAY" } });
    ASSERT_TRUE (app.launch());
    ASSERT_TRUE (waitUntil ([&] { return httpGet (port, "/healthz").status == 200; }, 10000)) << app.getOutput();

    const auto timestamp = [&]
    {
        const auto body = httpGet (port, "/metrics").body;
        return body.fromFirstOccurrenceOf ("\nhalvarin_snapshot_timestamp_seconds ", false, false).getDoubleValue();
    };
    juce::Thread::sleep (5000);   // the pipe is full by now
    const auto before = timestamp();
    juce::Thread::sleep (2500);
    EXPECT_GE (timestamp() - before, 1.5) << "snapshots stopped while the log was stuck";

    const auto sent = juce::Time::getMillisecondCounterHiRes();
    ASSERT_TRUE (app.sendSignal (SIGTERM));
    EXPECT_EQ (app.waitForExit (5000), 0) << app.getOutput();
    EXPECT_LT (juce::Time::getMillisecondCounterHiRes() - sent, 1000.0);
    ::close (reader);
}

// Without an endpoint, a monitor whose standard-output log lost its reader has nothing left to
// do: it ends with 0, as a filter does (before, SIGPIPE killed it).
TEST (HeadlessCommandLine, AMonitorWritingOnlyToAReaderThatLeftEnds)
{
    TempDir dir { "headless_reader_left" };
    const auto media = dir / "tone.wav";
    ASSERT_TRUE (makeMedia (media, tone (60.0, 1)));

    juce::String output;
    const auto script = "'" + appBinary.getFullPathName() + "' --headless --log - '" + media.getFullPathName()
                      + "' 2>/dev/null | head -n 1; echo \"exit=${PIPESTATUS[0]}\"";
    ASSERT_EQ (run ({ "/bin/bash", "-c", script }, 20000, &output), 0) << output;
    const auto lines = juce::StringArray::fromLines (output.trim());
    ASSERT_EQ (lines.size(), 2) << output;
    EXPECT_TRUE (lines[0].startsWith ("{\"time\":")) << output;
    EXPECT_EQ (lines[1], "exit=0");
}

// Under systemd (a notify socket in the environment): ready once it serves, the watchdog fed
// at each snapshot while the measuring goes on, stopping at the end.
TEST (HeadlessCommandLine, TellsSystemdItIsReadyAliveAndStopping)
{
    TempDir dir { "headless_notify" };
    const auto media = dir / "tone.wav";
    ASSERT_TRUE (makeMedia (media, tone (60.0, 1)));

    const auto socketPath = dir / "notify.sock";
    const int socket = ::socket (AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy (address.sun_path, socketPath.getFullPathName().toRawUTF8(), sizeof (address.sun_path) - 1);
    ASSERT_EQ (::bind (socket, (sockaddr*) &address, sizeof (address)), 0);

    const auto port = unusedPort();
    RunningApp app ({ .executable = appBinary,
                      .arguments = { "--headless", "--listen", "127.0.0.1:" + juce::String (port), media.getFullPathName() },
                      .environment = { { "NOTIFY_SOCKET", socketPath.getFullPathName() }, { "WATCHDOG_USEC", "2000000" } },
                      .unsetEnvironment = { "DISPLAY" } });
    ASSERT_TRUE (app.launch());

    juce::StringArray messages;
    const auto receive = [&] (int timeoutMs)
    {
        pollfd waiting { socket, POLLIN, 0 };
        if (::poll (&waiting, 1, timeoutMs) <= 0)
            return false;
        char buffer[512] {};
        const auto n = ::recv (socket, buffer, sizeof (buffer) - 1, 0);
        if (n > 0)
            messages.add (juce::String (buffer, (size_t) n));
        return n > 0;
    };

    ASSERT_TRUE (receive (10000)) << app.getOutput();
    EXPECT_TRUE (messages[0].startsWith ("READY=1")) << messages[0];
    EXPECT_EQ (httpGet (port, "/healthz").status, 200) << "ready before it served";

    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE (receive (3000)) << messages.joinIntoString (" | ");
    for (int i = 1; i < messages.size(); ++i)
        EXPECT_EQ (messages[i], "WATCHDOG=1");

    ASSERT_TRUE (app.sendSignal (SIGTERM));
    bool stopping = false;
    while (! stopping && receive (3000))
        stopping = messages[messages.size() - 1] == "STOPPING=1";
    EXPECT_TRUE (stopping) << messages.joinIntoString (" | ");
    EXPECT_EQ (app.waitForExit (5000), 0);
    ::close (socket);
}

// A sources file read again on SIGHUP: the unchanged line goes on measuring under its number,
// the removed one leaves the outputs, the new one takes the lowest free number; a bad file
// changes nothing and says so in the metrics. --check-config judges the same files.
TEST (HeadlessCommandLine, ASourcesFileReloadsOnSigHupKeepingWhatIsUnchanged)
{
    TempDir dir { "headless_sources_file" };
    for (const auto* name : { "cmd.wav", "a.wav", "b.wav", "c.wav" })
        ASSERT_TRUE (makeMedia (dir / name, tone (60.0, 1)));

    const auto sourcesFile = dir / "studio.sources";
    const auto checkConfig = [&]
    {
        juce::String output;
        const auto code = run ({ appBinary.getFullPathName(), "--check-config", "--sources", sourcesFile.getFullPathName() }, 20000, &output);
        return std::pair { code, output };
    };

    // Relative paths are the file's own: the monitor runs from elsewhere.
    ASSERT_TRUE (sourcesFile.replaceWithText ("# feeds\n--name \"Feed A\" a.wav\n--name 'Feed B' b.wav\n"));
    EXPECT_EQ (checkConfig().first, 0) << checkConfig().second;

    const auto port = unusedPort();
    RunningApp app ({ .executable = appBinary,
                      .arguments = { "--headless", "--listen", "127.0.0.1:" + juce::String (port), "--sources", sourcesFile.getFullPathName(),
                                     "--name", "Cmd", (dir / "cmd.wav").getFullPathName() },
                      .unsetEnvironment = { "DISPLAY" } });
    ASSERT_TRUE (app.launch());

    Series series;
    const auto measured = [&] (int number, const char* name) { return find (series, "halvarin_measured_seconds_total{source=\"" + juce::String (number) + "\",name=\"" + name + "\"}"); };
    const auto scrape = [&] { series = parseMetrics (httpGet (port, "/metrics").body); };
    ASSERT_TRUE (waitUntil ([&] { scrape(); return measured (1, "Cmd").value_or (0) > 0 && measured (2, "Feed A").value_or (0) > 0
                                                  && measured (3, "Feed B").value_or (0) > 0; }, 15000, 100)) << app.getOutput();
    EXPECT_EQ (find (series, "halvarin_config_last_reload_successful"), 1.0);
    const auto loadedAt = find (series, "halvarin_config_last_reload_success_timestamp_seconds").value_or (0);
    EXPECT_GT (loadedAt, 0.0);

    ASSERT_TRUE (waitUntil ([&] { scrape(); return measured (3, "Feed B").value_or (0) > 2.0; }, 15000, 100));
    const auto feedBBefore = *measured (3, "Feed B");

    ASSERT_TRUE (sourcesFile.replaceWithText ("--name 'Feed B' b.wav\n--name \"Feed C\" c.wav\n"));
    ASSERT_TRUE (app.sendSignal (SIGHUP));
    ASSERT_TRUE (waitUntil ([&] { scrape(); return measured (2, "Feed C").has_value(); }, 10000, 50)) << app.getOutput();
    EXPECT_FALSE (measured (2, "Feed A").has_value());
    EXPECT_GE (measured (3, "Feed B").value_or (0), feedBBefore);     // not started afresh
    EXPECT_TRUE (measured (1, "Cmd").has_value());
    EXPECT_EQ (find (series, "halvarin_config_last_reload_successful"), 1.0);
    EXPECT_GE (find (series, "halvarin_config_last_reload_success_timestamp_seconds").value_or (0), loadedAt);

    // A name twice, or a name the command line holds: refused with its line, the set kept.
    for (const auto* bad : { "--name 'Feed B' b.wav\n--name 'Feed B' c.wav\n", "--name Cmd b.wav\n" })
    {
        SCOPED_TRACE (bad);
        ASSERT_TRUE (sourcesFile.replaceWithText (bad));
        ASSERT_TRUE (app.sendSignal (SIGHUP));
        ASSERT_TRUE (waitUntil ([&] { scrape(); return find (series, "halvarin_config_last_reload_successful") == 0.0; }, 5000, 50));
        EXPECT_TRUE (measured (2, "Feed C").has_value() && measured (3, "Feed B").has_value());

        const auto [code, output] = checkConfig();
        if (juce::String (bad).contains ("Cmd"))
            EXPECT_EQ (code, 0) << output;    // only the monitor knows its command line
        else
            EXPECT_TRUE (code == 1 && output.contains ("line 2: the name 'Feed B' is already on line 1")) << output;

        ASSERT_TRUE (sourcesFile.replaceWithText ("--name 'Feed B' b.wav\n--name \"Feed C\" c.wav\n"));
        ASSERT_TRUE (app.sendSignal (SIGHUP));
        ASSERT_TRUE (waitUntil ([&] { scrape(); return find (series, "halvarin_config_last_reload_successful") == 1.0; }, 5000, 50));
    }
    EXPECT_TRUE (app.getOutput().contains ("the name 'Cmd' is already on the command line")) << app.getOutput();

    ASSERT_TRUE (app.sendSignal (SIGTERM));
    EXPECT_EQ (app.waitForExit (5000), 0);

    // A file that does not parse stops the monitor before it starts.
    ASSERT_TRUE (sourcesFile.replaceWithText ("\"open\n"));
    juce::String output;
    EXPECT_EQ (run ({ "/usr/bin/env", "-u", "DISPLAY", appBinary.getFullPathName(), "--headless", "--sources", sourcesFile.getFullPathName() }, 20000, &output), 1);
    EXPECT_TRUE (output.contains ("line 1: a \" is not closed")) << output;

    // --check-config judges a web configuration too, and fails on either file.
    const auto webConfig = dir / "web.yml";
    ASSERT_TRUE (webConfig.replaceWithText ("basic_auth_users: {}\nlisten_address: x\n"));
    ASSERT_TRUE (sourcesFile.replaceWithText ("b.wav\n"));
    EXPECT_EQ (run ({ appBinary.getFullPathName(), "--check-config", "--sources", sourcesFile.getFullPathName(),
                      "--web-config", webConfig.getFullPathName() }, 20000, &output), 1);
    EXPECT_TRUE (output.contains ("listen_address")) << output;
    ASSERT_TRUE (webConfig.replaceWithText ("basic_auth_users: {}\n"));
    EXPECT_EQ (run ({ appBinary.getFullPathName(), "--check-config", "--web-config", webConfig.getFullPathName() }, 20000, &output), 0) << output;
}

// Under --web-config: the real Prometheus scrapes over HTTPS with basic auth; SIGHUP takes a
// renewed certificate and a changed password, and keeps what it has when the new file is bad.
TEST (HeadlessCommandLine, PrometheusScrapesOverHttpsWithBasicAuthAndSighupRereadsTheFile)
{
    TestCertificates certificates;
    ASSERT_TRUE (certificates.isReady()) << certificates.getError();
    TempDir dir { "headless_web" };
    const auto media = dir / "tone.wav";
    ASSERT_TRUE (makeMedia (media, tone (120.0, 1)));

    // Beside the certificates, which it names by relative paths.
    const auto webConfig = certificates / "web.yml";
    const auto writeConfig = [&] (const juce::String& text) { return webConfig.replaceWithText (text, false, false, "\n"); };
    const auto configFor = [] (const char* certificate, const char* hash)
    {
        return juce::String ("tls_server_config:\n  cert_file: ") + certificate + ".pem\n  key_file: " + certificate + ".key\n"
             + "basic_auth_users:\n  scraper: " + hash + "\n";
    };
    ASSERT_TRUE (writeConfig (configFor ("one", Hashes::scrapeSecretCost4)));

    {
        SCOPED_TRACE ("a bad file at start");
        RunningApp refused ({ .executable = appBinary,
                              .arguments = { "--headless", "--listen", "127.0.0.1:" + juce::String (unusedPort()),
                                             "--web-config", (dir / "absent.yml").getFullPathName(), media.getFullPathName() },
                              .unsetEnvironment = { "DISPLAY" } });
        ASSERT_TRUE (refused.launch());
        EXPECT_EQ (refused.waitForExit (10000), 1);
        EXPECT_TRUE (refused.getOutput().contains ("bad --web-config: " + (dir / "absent.yml").getFullPathName() + ": no such file"))
            << refused.getOutput();
    }

    const auto port = unusedPort();
    RunningApp app ({ .executable = appBinary,
                      .arguments = { "--headless", "--listen", "127.0.0.1:" + juce::String (port),
                                     "--web-config", webConfig.getFullPathName(), media.getFullPathName() },
                      .unsetEnvironment = { "DISPLAY" },
                      .outputFile = dir / "app_output.txt" });
    ASSERT_TRUE (app.launch());

    const TlsClient trustingOne { certificates / "one.pem", {}, {} };
    const auto scrape = [&] (const char* password, const TlsClient& tls)
    {
        return rawRequest (port, "GET", "/metrics", basicAuth ("scraper", password), tls);
    };
    ASSERT_TRUE (waitUntil ([&] { return scrape ("scrape-secret", trustingOne).status == 200; }, 10000, 100)) << app.getOutput();
    EXPECT_EQ (httpGet (port, "/healthz").status, 0) << "plain HTTP answered";
    EXPECT_EQ (rawRequest (port, "GET", "/healthz", {}, trustingOne).status, 401);

    {
        SCOPED_TRACE ("prometheus");
        TempDir prometheusDir { "prometheus_https" };
        Prometheus prometheus (prometheusDir.getFile(), "  - job_name: halvarin\n    scheme: https\n"
                                                       "    tls_config:\n      ca_file: " + (certificates / "one.pem").getFullPathName() + "\n"
                                                       "    basic_auth:\n      username: scraper\n      password: scrape-secret\n"
                                                       "    static_configs:\n      - targets: ['127.0.0.1:" + juce::String (port) + "']\n");
        const auto prometheusPort = prometheus.port;
        ASSERT_TRUE (prometheus.launch());

        const auto valueOf = [prometheusPort] (const juce::String& promql) -> std::optional<double>
        {
            const auto json = juce::JSON::parse (httpGet (prometheusPort, "/api/v1/query?query=" + juce::URL::addEscapeChars (promql, true)).body);
            const auto* results = json["data"]["result"].getArray();
            if (results == nullptr || results->size() != 1)
                return std::nullopt;
            return results->getReference (0)["value"][1].toString().getDoubleValue();
        };
        // Up, and the monitor's own series with it: the target was read, not only reached.
        ASSERT_TRUE (waitUntil ([&] { return valueOf ("up{job=\"halvarin\"}") == 1.0 && valueOf ("halvarin_source_up{source=\"1\"}") == 1.0; },
                                30000, 500))
            << valueOf ("up{job=\"halvarin\"}").value_or (-1) << "\n" << prometheus.getOutput();

        ASSERT_TRUE (prometheus.sendSignal (SIGTERM));
        EXPECT_EQ (prometheus.waitForExit (10000), 0);
    }

    {
        SCOPED_TRACE ("a bad file on SIGHUP");
        ASSERT_TRUE (writeConfig (configFor ("one", Hashes::scrapeSecretCost4) + "  second: not-a-hash\n"));
        ASSERT_TRUE (app.sendSignal (SIGHUP));
        ASSERT_TRUE (waitUntil ([&] { return app.getOutput().contains ("not reloaded"); }, 5000, 50)) << app.getOutput();
        EXPECT_TRUE (app.getOutput().contains ("user 'second' is not a bcrypt hash")) << app.getOutput();
        const auto kept = scrape ("scrape-secret", trustingOne);
        EXPECT_EQ (kept.status, 200) << kept.failure;
        EXPECT_EQ (kept.serverName, "halvarin-one");
    }

    {
        SCOPED_TRACE ("a renewed certificate and a changed password on SIGHUP");
        ASSERT_TRUE (writeConfig (configFor ("two", Hashes::otherSecretCost4)));
        ASSERT_TRUE (app.sendSignal (SIGHUP));
        ASSERT_TRUE (waitUntil ([&] { return app.getOutput().contains ("reloaded from"); }, 5000, 50)) << app.getOutput();

        const TlsClient trustingTwo { certificates / "two.pem", {}, {} };
        const auto renewed = scrape ("other-secret", trustingTwo);
        EXPECT_EQ (renewed.status, 200) << renewed.failure;
        EXPECT_EQ (renewed.serverName, "halvarin-two");
        EXPECT_EQ (scrape ("scrape-secret", trustingTwo).status, 401);
        EXPECT_EQ (scrape ("other-secret", trustingOne).status, 0) << "the old certificate is still served";
    }

    ASSERT_TRUE (app.sendSignal (SIGTERM));
    EXPECT_EQ (app.waitForExit (5000), 0) << app.getOutput();
}

// One -23 LUFS tone judged three ways side by side, and a sources-file line whose target alone
// changes on SIGHUP: it keeps its number and its measurement, and its target series follow.
TEST (HeadlessCommandLine, TargetsJudgeEachSourceAndAReloadRetargetsInPlace)
{
    TempDir dir { "headless_targets" };
    const auto media = dir / "tone.wav";
    ASSERT_TRUE (makeMedia (media, tone (60.0)));
    const auto sourcesFile = dir / "feeds.sources";
    ASSERT_TRUE (sourcesFile.replaceWithText ("--target ebu-r128 --name Feed tone.wav\n"));
    const auto logFile = dir / "monitor.jsonl";

    const auto port = unusedPort();
    RunningApp app ({ .executable = appBinary,
                      .arguments = { "--headless", "--listen", "127.0.0.1:" + juce::String (port), "--log", logFile.getFullPathName(),
                                     "--target", "ebu-r128", "--name", "R128", media.getFullPathName(),
                                     "--target", "-23.5:1", "--name", "Custom", media.getFullPathName(),
                                     "--target", "none", "--name", "Plain", media.getFullPathName(),
                                     "--sources", sourcesFile.getFullPathName() },
                      .unsetEnvironment = { "DISPLAY" } });
    ASSERT_TRUE (app.launch());

    Series series;
    const auto labels = [] (int number, const char* name) { return "{source=\"" + juce::String (number) + "\",name=\"" + name + "\"}"; };
    const auto at = [&] (const char* family, int number, const char* name) { return find (series, family + labels (number, name)); };
    const auto scrape = [&] { series = parseMetrics (httpGet (port, "/metrics").body); };
    ASSERT_TRUE (waitUntil ([&] { scrape(); return at ("halvarin_target_met", 1, "R128").has_value() && at ("halvarin_target_met", 2, "Custom").has_value()
                                                  && at ("halvarin_measured_seconds_total", 4, "Feed").value_or (0) > 2.0; }, 20000, 100))
        << app.getOutput();

    EXPECT_EQ (at ("halvarin_target_lufs", 1, "R128"), -23.0);
    EXPECT_EQ (at ("halvarin_target_tolerance_lu", 1, "R128"), 0.5);
    EXPECT_NEAR (at ("halvarin_target_deviation_lu", 1, "R128").value_or (99), 0.0, 0.2);
    EXPECT_EQ (at ("halvarin_target_met", 1, "R128"), 1.0);
    EXPECT_EQ (at ("halvarin_true_peak_overs_total", 1, "R128"), 0.0);
    EXPECT_EQ (at ("halvarin_target_lufs", 2, "Custom"), -23.5);
    EXPECT_NEAR (at ("halvarin_target_deviation_lu", 2, "Custom").value_or (99), 0.5, 0.2);
    EXPECT_EQ (at ("halvarin_target_met", 2, "Custom"), 1.0);
    EXPECT_TRUE (at ("halvarin_integrated_lufs", 3, "Plain").has_value());
    for (const auto* family : { "halvarin_target_lufs", "halvarin_target_deviation_lu", "halvarin_target_met", "halvarin_true_peak_overs_total" })
        EXPECT_FALSE (at (family, 3, "Plain").has_value()) << family;

    // The log's lines of one snapshot say the same.
    const auto lastLines = [&]
    {
        std::map<int, juce::var> bySource;
        for (const auto& line : readLog (logFile))
            bySource[(int) line["source"]] = line;
        return bySource;
    };
    ASSERT_TRUE (waitUntil ([&] { return lastLines().size() == 4 && lastLines()[2]["target_met"].isBool(); }, 5000, 50));
    auto lines = lastLines();
    EXPECT_EQ (lines[1]["target_met"], juce::var (true));
    EXPECT_EQ ((double) lines[1]["target_lufs"], -23.0);
    EXPECT_NEAR ((double) lines[2]["target_deviation_lu"], 0.5, 0.2);
    EXPECT_EQ (lines[2]["target"].toString(), "-23.5:1");
    for (const auto* field : { "target", "target_lufs", "target_deviation_lu", "target_met" })
        EXPECT_FALSE (lines[3].hasProperty (field)) << field;
    EXPECT_EQ (lines[4]["target"].toString(), "ebu-r128");

    // Only the target changes: same number, measuring on, the new figures.
    const auto measuredBefore = *at ("halvarin_measured_seconds_total", 4, "Feed");
    ASSERT_TRUE (sourcesFile.replaceWithText ("--target atsc-a85 --name Feed tone.wav\n"));
    ASSERT_TRUE (app.sendSignal (SIGHUP));
    ASSERT_TRUE (waitUntil ([&] { scrape(); return at ("halvarin_target_lufs", 4, "Feed") == -24.0; }, 10000, 50)) << app.getOutput();
    EXPECT_EQ (at ("halvarin_target_tolerance_lu", 4, "Feed"), 2.0);
    EXPECT_EQ (at ("halvarin_target_true_peak_dbtp", 4, "Feed"), -2.0);
    EXPECT_NEAR (at ("halvarin_target_deviation_lu", 4, "Feed").value_or (99), 1.0, 0.2);
    EXPECT_GE (at ("halvarin_measured_seconds_total", 4, "Feed").value_or (0), measuredBefore);
    EXPECT_TRUE (app.getOutput().contains ("1 kept (1 with a new target), 0 stopped, 0 started")) << app.getOutput();

    ASSERT_TRUE (sourcesFile.replaceWithText ("--name Feed tone.wav\n"));
    ASSERT_TRUE (app.sendSignal (SIGHUP));
    ASSERT_TRUE (waitUntil ([&] { scrape(); return ! at ("halvarin_target_lufs", 4, "Feed").has_value(); }, 10000, 50));
    EXPECT_TRUE (at ("halvarin_measured_seconds_total", 4, "Feed").has_value());

    ASSERT_TRUE (app.sendSignal (SIGTERM));
    EXPECT_EQ (app.waitForExit (5000), 0);
}

TEST (HeadlessCommandLine, UsageGoesToStderrWithExitTwoAndHelpToStdoutWithZero)
{
    const auto shell = [] (const juce::String& arguments, const char* keep, juce::String& output)
    {
        // Only one of the two streams is kept, so each is seen on its own.
        const auto drop = juce::String (keep) == "stdout" ? "2>/dev/null" : "2>&1 >/dev/null";
        return run ({ "/usr/bin/env", "-u", "DISPLAY", "/bin/sh", "-c",
                      "exec '" + appBinary.getFullPathName() + "' " + arguments + " " + drop }, 20000, &output);
    };

    struct Case { const char* arguments; int exitCode; const char* usageOn; };
    const Case cases[] {
        { "--help",                                  0, "stdout" },
        { "--headless",                              2, "stderr" },    // no SOURCE
        { "--check-config",                          2, "stderr" },    // nothing to check
        { "--headless --listen 127.0.0.1 x.wav",     2, "stderr" },    // no port
        { "--headless --bogus x.wav",                2, "stderr" },
        { "--listen 127.0.0.1:9 x.wav",              2, "stderr" },    // --listen without --headless
        { "--headless x.wav --name",                 2, "stderr" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.arguments);
        juce::String kept, other;
        EXPECT_EQ (shell (c.arguments, c.usageOn, kept), c.exitCode);
        EXPECT_TRUE (kept.contains ("Usage: Halvarin")) << kept;
        (void) shell (c.arguments, juce::String (c.usageOn) == "stdout" ? "stderr" : "stdout", other);
        EXPECT_FALSE (other.contains ("Usage:")) << other;
    }
}

namespace
{
    /** The health cases side by side in one headless instance, read from /metrics. */
    class HeadlessHealth : public ::testing::Test
    {
    protected:
        juce::String state (const Series& series, int source) const
        {
            for (const auto health : allHealthStates)
                if (find (series, labelled ("halvarin_source_health", source, ",state=\"" + juce::String (getHealthWord (health)) + "\"")) == 1.0)
                    return getHealthWord (health);
            return {};
        }

        std::optional<double> value (const Series& series, const char* family, int source) const
        {
            return find (series, labelled (family, source));
        }

        juce::String labelled (const char* family, int source, const juce::String& extraLabel = {}) const
        {
            return juce::String (family) + "{source=\"" + juce::String (source) + "\",name=\"" + cases.getNames()[source - 1] + "\"" + extraLabel + "}";
        }

        Series scrape() const { return parseMetrics (httpGet (port, "/metrics").body); }

        /** Waits until source is in the state; the last scrape stays in lastSeries. */
        bool waitForState (int source, const char* word, int timeoutMs)
        {
            return waitUntil ([&] { lastSeries = scrape(); return state (lastSeries, source) == word; }, timeoutMs, 100);
        }

        TempDir dir { "headless_health" };
        HealthCases cases;
        int port = 0;
        Series lastSeries;
    };
}

TEST_F (HeadlessHealth, StalledSilentReconnectingAndEndedSideBySide)
{
    ASSERT_TRUE (cases.isReady());

    port = unusedPort();
    auto arguments = juce::StringArray { "--headless", "--listen", "127.0.0.1:" + juce::String (port) };
    arguments.addArray (cases.getArguments());
    RunningApp app ({ .executable = appBinary, .arguments = arguments, .unsetEnvironment = { "DISPLAY" },
                      .outputFile = dir / "app_output.txt" });
    ASSERT_TRUE (app.launch());

    ASSERT_TRUE (waitUntil ([&] { lastSeries = scrape(); return state (lastSeries, 1) == "live" && state (lastSeries, 3) == "live"; }, 15000, 200))
        << state (lastSeries, 1) << " / " << state (lastSeries, 3) << "\n" << app.getOutput();
    // A live stream is measured behind its playout delay (about two segments): some of it first.
    ASSERT_TRUE (waitUntil ([&] { lastSeries = scrape();
                                  return value (lastSeries, "halvarin_measured_seconds_total", 3).value_or (0) > 1.5; }, 15000, 200));

    // The segments fetched before the hold still cover their seconds (up to the lead a burst may
    // earn, 6 s); beyond that 3 s, seen at the next once-a-second snapshot. Whichever comes first
    // flags the source: stalled, or reconnecting when FFmpeg's read gives up before (right after
    // the start-up burst the lead is at its largest, and a loaded machine delays the verdict).
    // The sanitizers slow the decoders down too much for the bound.
    const auto stalledBound = 3.0 + 6.0 + 1.0;
    cases.startMisbehaving();
    EXPECT_TRUE (waitUntil ([&] { lastSeries = scrape(); return state (lastSeries, 1) == "stalled" || state (lastSeries, 1) == "reconnecting"; },
                            30000, 100)) << state (lastSeries, 1);
    if (realTimeSeconds (1.0) == 1.0)
        EXPECT_LT (cases.secondsSinceMisbehaving(), stalledBound) << "flagged late";
    std::printf ("%s shown %.1f s after the server stopped sending\n", state (lastSeries, 1).toRawUTF8(), cases.secondsSinceMisbehaving());
    EXPECT_TRUE (waitForState (3, "reconnecting", 12000)) << state (lastSeries, 3);
    const auto integratedBefore = value (lastSeries, "halvarin_integrated_lufs", 3);
    const auto measuredBefore = value (lastSeries, "halvarin_measured_seconds_total", 3);
    ASSERT_TRUE (integratedBefore.has_value() && measuredBefore.has_value());
    ASSERT_GT (*measuredBefore, 1.0);

    // Back after the away time: live again in the same measurement, one reconnect counted. A
    // measurement started afresh would read the same steady tone, so it is told by its measured
    // seconds: they never fall below what they were at the drop, and grow on past it.
    double lowestMeasured = *measuredBefore;
    const auto noteMeasured = [&]
    {
        if (const auto measured = value (lastSeries, "halvarin_measured_seconds_total", 3))
            lowestMeasured = std::min (lowestMeasured, *measured);
    };
    cases.bringBackTheReturningServer();
    EXPECT_TRUE (waitUntil ([&] { lastSeries = scrape(); noteMeasured(); return state (lastSeries, 3) == "live"; }, 40000, 100))
        << state (lastSeries, 3);
    EXPECT_EQ (value (lastSeries, "halvarin_reconnects_total", 3), 1.0);
    EXPECT_NEAR (value (lastSeries, "halvarin_integrated_lufs", 3).value_or (0), *integratedBefore, 0.3);
    EXPECT_TRUE (waitUntil ([&] { lastSeries = scrape(); noteMeasured();
                                  return value (lastSeries, "halvarin_measured_seconds_total", 3).value_or (0) > *measuredBefore + 2.0; }, 10000, 100))
        << "measured " << value (lastSeries, "halvarin_measured_seconds_total", 3).value_or (-1) << " s, " << *measuredBefore << " s at the drop";
    EXPECT_GE (lowestMeasured, *measuredBefore) << "the measurement started afresh";

    EXPECT_TRUE (waitForState (2, "silent", 15000)) << state (lastSeries, 2);
    EXPECT_EQ (value (lastSeries, "halvarin_source_up", 2), 1.0);
    EXPECT_TRUE (waitForState (4, "ended", 15000)) << state (lastSeries, 4);
    EXPECT_EQ (value (lastSeries, "halvarin_reconnects_total", 4), 0.0);
    EXPECT_EQ (value (lastSeries, "halvarin_source_up", 4), 0.0);

    ASSERT_TRUE (app.sendSignal (SIGTERM));
    EXPECT_EQ (app.waitForExit (5000), 0) << app.getOutput();
}
