#include "HeadlessMonitor.h"

#include "PrometheusExposition.h"
#include "SourceArguments.h"
#include "SourceNaming.h"
#include "WebConfig.h"

#include <iostream>

#include <sys/resource.h>

namespace
{
    /** Many sources, their reconnects and many HTTP clients share one descriptor table: the
        usual soft limit of 1024 is far below what the system allows this process. */
    void raiseDescriptorLimit()
    {
        rlimit limit {};
        if (::getrlimit (RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max)
        {
            limit.rlim_cur = limit.rlim_max;
            ::setrlimit (RLIMIT_NOFILE, &limit);
        }
    }
}

HeadlessMonitor::HeadlessMonitor (CommandLine::Options optionsToUse)
    : options (std::move (optionsToUse))
{
}

HeadlessMonitor::~HeadlessMonitor()
{
    shutDown();
}

void HeadlessMonitor::shutDown()
{
    if (std::exchange (isShutDown, true))
        return;

    stopTimer();
    notifier.stopping();
    stopping.store (true, std::memory_order_release);
    *alive = nullptr;

    if (server != nullptr)
        server->stop();

    log.reset();
    registry.stopAll (stopWaitMs);
}

bool HeadlessMonitor::start()
{
    raiseDescriptorLimit();

    if (! openLog() || ! addSources() || ! startServer())
        return false;

    // Something to scrape at once, before the first whole second, and logged as every page is.
    lastSecond = juce::Time::currentTimeMillis() / 1000;
    publishAndLog (takeSnapshot());
    scheduleNextSnapshot();
    lastClockPasses = registry.getMeteringClock().getPassCount();
    notifier.ready();
    return true;
}

bool HeadlessMonitor::openLog()
{
    if (options.logFile.isEmpty())
        return true;

    log = std::make_unique<JsonLinesLog> (options.logFile);
    if (! log->isOpen())
        error = "cannot open the log: " + log->getLastError();

    return log->isOpen();
}

bool HeadlessMonitor::addSources()
{
    for (const auto& source : options.sources)
    {
        const auto index = SourceArguments::add (registry, source);
        if (index < 0)
        {
            // Numbers must stay those of the command line: one missing source fails them all.
            error = "cannot meter " + SourceNaming::publishedUrlName (source.location) + ": "
                  + (registry.isStreamingAvailable() ? "stream set-up failed" : "FFmpeg not available");
            return false;
        }

        names.add (SourceArguments::publishedName (registry, index, source));
    }

    sourceCount.store (registry.getSourceCount(), std::memory_order_release);
    return true;
}

bool HeadlessMonitor::startServer()
{
    if (! options.listen.has_value())
        return true;

    server = std::make_unique<MetricsHttpServer> ([this] (std::optional<int> number) { return resetFromServerThread (number); });
    server->setResetEnabled (options.enableReset);

    if (options.webConfigFile.isNotEmpty())
    {
        // Resolved once: a reload reads the same file whatever the working folder is by then.
        webConfigFile = juce::File::getCurrentWorkingDirectory().getChildFile (options.webConfigFile);
        auto loaded = WebConfig::load (webConfigFile);
        if (loaded.config == nullptr)
        {
            error = "bad --web-config: " + loaded.error;
            return false;
        }
        server->setWebConfig (std::move (loaded.config));
    }

    if (! server->start (options.listen->host, options.listen->port))
    {
        error = server->getLastError();
        return false;
    }
    return true;
}

void HeadlessMonitor::reopenLog()
{
    if (log != nullptr)
        log->requestReopen();
}

void HeadlessMonitor::reloadWebConfig()
{
    if (server == nullptr || webConfigFile == juce::File())
        return;

    // Read here on the message thread (a few milliseconds); the server's loop only swaps a pointer.
    auto loaded = WebConfig::load (webConfigFile);
    if (loaded.config == nullptr)
    {
        std::cerr << "Halvarin: the web configuration was not reloaded, the previous one stays in use: "
                  << loaded.error << std::endl;
        return;
    }
    server->setWebConfig (std::move (loaded.config));
    std::cerr << "Halvarin: web configuration reloaded from " << webConfigFile.getFullPathName() << std::endl;
}

MonitorSnapshot HeadlessMonitor::takeSnapshot() const
{
    MonitorSnapshot snapshot;
    snapshot.time = juce::Time::getCurrentTime();
    if (log != nullptr)
        snapshot.log = MonitorSnapshot::LogCounts { log->getLinesDropped(), log->getWriteErrors() };

    for (int index = 0; index < registry.getSourceCount(); ++index)
    {
        const auto& analyzer = registry.getSource (index)->getAnalyzer();

        SourceSnapshot source;
        // A source is published under its id, which it keeps for its life (here: its place on
        // the command line, from 1).
        source.number = (int) registry.getSource (index)->getId();
        source.name = names[index];
        source.health = registry.getHealth (index);
        source.readings = analyzer.getReadings();
        source.channelPeaksDb = SourceSnapshot::readChannelPeaks (analyzer);
        source.reconnectsTotal = registry.getReconnectCount (index);
        source.droppedFramesTotal = analyzer.getDroppedFrameCount();
        source.measuredSecondsTotal = registry.getMeasuredSeconds (index);
        snapshot.sources.push_back (std::move (source));
    }

    return snapshot;
}

void HeadlessMonitor::timerCallback()
{
    // A timer that fires a hair early would name the same second twice and skip the next.
    const auto second = juce::Time::currentTimeMillis() / 1000;
    if (second == lastSecond)
    {
        scheduleNextSnapshot();
        return;
    }

    lastSecond = second;
    publishAndLog (takeSnapshot());
    scheduleNextSnapshot();

    // The watchdog is fed only while both sides move: the snapshots (this thread) and the
    // measuring (the metering clock's thread). Either one hanging gets the process restarted.
    const auto passes = registry.getMeteringClock().getPassCount();
    if (passes != lastClockPasses)
        notifier.alive();
    lastClockPasses = passes;
}

void HeadlessMonitor::publishAndLog (const MonitorSnapshot& snapshot)
{
    publish (snapshot);

    if (log != nullptr)
    {
        const auto written = log->write (snapshot);
        // Said once per failing spell, not once a second.
        if (! written && ! logFailing)
            std::cerr << "Halvarin: cannot write the log: " << log->getLastError() << std::endl;
        logFailing = ! written;

        // A monitor that only writes to standard output ends when its reader has gone, as any
        // filter does; one that also serves the endpoint goes on, the failures counted.
        if (log->hasReaderLeft() && ! options.listen.has_value() && onReaderLeft != nullptr)
            std::exchange (onReaderLeft, nullptr)();
    }
}

void HeadlessMonitor::publish (const MonitorSnapshot& snapshot)
{
    if (server != nullptr)
        server->publish (PrometheusExposition::render (snapshot));
}

void HeadlessMonitor::scheduleNextSnapshot()
{
    // On each wall-clock second, so a log line's time names its second and none is skipped.
    constexpr juce::int64 pastTheSecondMs = 2;
    const auto now = juce::Time::currentTimeMillis();
    startTimer ((int) (1000 - now % 1000 + pastTheSecondMs));
}

MetricsHttpServer::ResetOutcome HeadlessMonitor::resetFromServerThread (std::optional<int> sourceNumber)
{
    if (sourceNumber.has_value() && *sourceNumber > sourceCount.load (std::memory_order_acquire))
        return MetricsHttpServer::ResetOutcome::UnknownSource;

    auto done = std::make_shared<juce::WaitableEvent>();
    const bool posted = juce::MessageManager::callAsync ([target = alive, sourceNumber, done]
    {
        if (auto* monitor = *target)
            monitor->reset (sourceNumber);
        done->signal();
    });

    // The message thread may be stopping this server: then nobody will run the reset.
    constexpr int waitSliceMs = 50;
    while (posted && ! done->wait (waitSliceMs))
        if (stopping.load (std::memory_order_acquire))
            return MetricsHttpServer::ResetOutcome::Unavailable;

    return posted ? MetricsHttpServer::ResetOutcome::Done : MetricsHttpServer::ResetOutcome::Unavailable;
}

void HeadlessMonitor::reset (std::optional<int> sourceNumber)
{
    if (sourceNumber.has_value())
    {
        registry.resetMeasurement (registry.indexOf ((SourceId) *sourceNumber));
    }
    else
    {
        registry.resetAllMeasurements();
    }

    // Shown at once, in both outputs: a scrape after the answer sees the reset, and the log
    // records when it happened (the readings come back within half a second).
    publishAndLog (takeSnapshot());
}
