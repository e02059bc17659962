#pragma once

#include "CommandLine.h"
#include "JsonLinesLog.h"
#include "MetricsHttpServer.h"
#include "MonitorSnapshot.h"
#include "ServiceNotifier.h"
#include "SourcesFile.h"
#include "sources/SourceRegistry.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <functional>
#include <memory>

/** The meter without a window: the registry with the command line's sources and those of its
    sources file, a snapshot of
    every source once a wall-clock second, rendered both to /metrics and to the JSON-lines log
    so the two always agree, and resets asked for over HTTP when --enable-reset allows them
    (each followed at once by a snapshot of its own, in both outputs too).

    Lives on the message thread (the registry's timers and page resolutions post to it); the
    HTTP server's threads only read published text and hand resets over to that thread. Its
    start raises the descriptor soft limit to the hard one, for many sources and clients.
*/
class HeadlessMonitor final : private juce::Timer
{
public:
    /** Time the sources are given to stop when the monitor goes; a decoder stuck longer is abandoned. */
    static constexpr int stopWaitMs = 600;

    explicit HeadlessMonitor (CommandLine::Options optionsToUse);

    /** Shuts down, then releases the sources (each analyzer waits out its grace period). */
    ~HeadlessMonitor() override;

    /** Opens the log, adds the sources and starts listening; false with getError() when any
        of them fails, so the process can exit before it pretends to monitor. */
    bool start();

    const juce::String& getError() const noexcept   { return error; }

    /** Stops the snapshots, the HTTP server and the log, then every source under one deadline
        (stopWaitMs; a decoder stuck longer is abandoned). Afterwards nothing of the monitor runs
        and no child process or temporary file of a source is left, so a process that is ending
        need not release the sources one by one. Idempotent. */
    void shutDown();

    /** Reopens the log before the next line (log rotation). */
    void reopenLog();

    /** What SIGHUP asks for: the log reopened, the web configuration and the sources file read
        again. A web configuration that loads applies to the connections and requests after
        it; one that does not leaves the one in use. Sources whose line (location and name) is
        unchanged go on measuring under their numbers, taking the line's --target if it
        changed; those no
        longer listed stop and leave the outputs; new ones start under the lowest free numbers.
        A sources file that cannot be read or parsed, or that repeats a name, changes nothing.
        Failures go to standard error; the outcome shows in the next snapshot. */
    void reload();

    /** Called once, on the message thread, when the log goes to standard output, nothing else
        is served, and the reader of standard output has gone: the monitor's work is over. */
    void setOnReaderLeft (std::function<void()> callback)   { onReaderLeft = std::move (callback); }

    /** Every source as it is now, with the ad breaks that ended since the previous snapshot. */
    MonitorSnapshot takeSnapshot();

    /** The bound HTTP port; 0 without --listen. */
    int getHttpPort() const noexcept                { return server != nullptr ? server->getPort() : 0; }

private:
    /** One running source, by registry index. */
    struct Tracked
    {
        int number = 0;                       // published; the command line's are 1..n
        juce::String name;                    // published
        CommandLine::SourceArgument argument;
        bool fromFile = false;

        // Its breaks as the snapshots have reported them.
        uint64_t breaksReported = 0;
        uint64_t breaksLouder = 0;
        std::optional<double> lastBreakDelta;
    };

    bool openLog();
    bool addSources();
    bool addSource (const CommandLine::SourceArgument& source, int number, bool fromFile);
    bool reloadSources (juce::String& reason, juce::String& summary);
    bool reloadWebConfig();
    /** The sources file as it is now; refused when a name in it is one of the command line's. */
    SourcesFile::Result readSourcesFile() const;
    /** The breaks that ended since the last snapshot, judged, and the break counts, into source. */
    void collectBreaks (Tracked& source, const BreakMeter& breaks, SourceSnapshot& snapshot) const;
    /** Hands the tracked source's target (its true-peak limit) to its analyzer. */
    void applyTarget (int index);
    int lowestFreeNumber() const;
    bool startServer();
    void timerCallback() override;
    void publishAndLog (const MonitorSnapshot& snapshot);
    void publish (const MonitorSnapshot& snapshot);
    void scheduleNextSnapshot();
    MetricsHttpServer::ResetOutcome resetFromServerThread (std::optional<int> sourceNumber);
    /** False when no source has that number. */
    bool reset (std::optional<int> sourceNumber);

    const CommandLine::Options options;
    juce::String error;

    SourceRegistry registry;
    std::vector<Tracked> tracked;             // by registry index
    MonitorSnapshot::ConfigReload configReload;
    std::unique_ptr<JsonLinesLog> log;
    std::unique_ptr<MetricsHttpServer> server;
    juce::File webConfigFile;                 // none without --web-config

    ServiceNotifier notifier;
    uint64_t lastClockPasses = 0;             // the metering clock's passes at the last snapshot
    bool logFailing = false;
    std::function<void()> onReaderLeft;
    bool isShutDown = false;
    juce::int64 lastSecond = -1;              // wall-clock second of the last timed snapshot

    // Resets posted from server threads reach the monitor only while it lives: the message
    // thread clears this before the monitor goes.
    std::shared_ptr<HeadlessMonitor*> alive = std::make_shared<HeadlessMonitor*> (this);
    std::atomic<bool> stopping { false };     // tells waiting resets to give up

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (HeadlessMonitor)
};
