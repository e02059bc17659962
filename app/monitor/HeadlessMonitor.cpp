#include "HeadlessMonitor.h"

#include "PrometheusExposition.h"
#include "SourceArguments.h"
#include "SourceNaming.h"
#include "WebConfig.h"

#include <algorithm>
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
    // The command line's sources are 1..n, whatever the file holds.
    for (const auto& source : options.sources)
        if (! addSource (source, (int) tracked.size() + 1, false))
            return false;

    if (options.sourcesFile.isNotEmpty())
    {
        const auto file = readSourcesFile();
        if (! file.succeeded())
        {
            error = file.error;
            return false;
        }

        for (const auto& entry : file.entries)
            if (! addSource (entry.source, lowestFreeNumber(), true))
                return false;
    }

    configReload.lastSuccessful = true;
    configReload.lastSuccess = juce::Time::getCurrentTime();
    return true;
}

bool HeadlessMonitor::addSource (const CommandLine::SourceArgument& source, int number, bool fromFile)
{
    const auto index = SourceArguments::add (registry, source);
    if (index < 0)
    {
        // Numbers must stay those given: one missing source fails them all.
        error = "cannot meter " + SourceNaming::publishedUrlName (source.location) + ": "
              + (registry.isStreamingAvailable() ? "stream set-up failed" : "FFmpeg not available");
        return false;
    }

    tracked.push_back ({ number, SourceArguments::publishedName (registry, index, source), source, fromFile, 0, 0, std::nullopt });
    applyTarget (index);
    return true;
}

void HeadlessMonitor::applyTarget (int index)
{
    const auto& target = tracked[(size_t) index].argument.target;
    registry.getSource (index)->getAnalyzer().setTruePeakLimit (target ? target->maxTruePeakDbtp : LoudnessTarget::noLimit);
}

SourcesFile::Result HeadlessMonitor::readSourcesFile() const
{
    auto file = SourcesFile::read (juce::File::getCurrentWorkingDirectory().getChildFile (options.sourcesFile));

    for (const auto& entry : file.entries)
        for (const auto& given : options.sources)
            if (entry.source.name.isNotEmpty() && entry.source.name == given.name)
            {
                SourcesFile::Result refused;
                refused.error = options.sourcesFile + ": line " + juce::String (entry.line) + ": the name '" + given.name
                              + "' is already on the command line";
                return refused;
            }

    return file;
}

int HeadlessMonitor::lowestFreeNumber() const
{
    for (int number = 1;; ++number)
        if (std::none_of (tracked.begin(), tracked.end(), [number] (const Tracked& t) { return t.number == number; }))
            return number;
}

void HeadlessMonitor::reload()
{
    reopenLog();

    auto succeeded = reloadWebConfig();

    if (options.sourcesFile.isNotEmpty())
    {
        juce::String reason, summary;
        if (reloadSources (reason, summary))
        {
            std::cerr << "Halvarin: reloaded " << options.sourcesFile << ": " << summary << std::endl;
        }
        else
        {
            std::cerr << "Halvarin: cannot reload: " << reason << "; the running sources are kept" << std::endl;
            succeeded = false;
        }
    }

    configReload.lastSuccessful = succeeded;
    if (succeeded)
        configReload.lastSuccess = juce::Time::getCurrentTime();

    // Shown at once: a source that went is gone from the next scrape, and the log says when.
    publishAndLog (takeSnapshot());
}

bool HeadlessMonitor::reloadSources (juce::String& reason, juce::String& summary)
{
    const auto file = readSourcesFile();
    if (! file.succeeded())
    {
        reason = file.error;
        return false;
    }

    std::vector<bool> kept (tracked.size(), false);
    std::vector<const SourcesFile::Entry*> added;
    std::vector<std::pair<int, const SourcesFile::Entry*>> retargeted;   // by registry index, before removals
    for (const auto& entry : file.entries)
    {
        const auto same = std::find_if (tracked.begin(), tracked.end(), [&entry] (const Tracked& t)
        {
            return t.fromFile && SourcesFile::isSameSource (t.argument, entry.source);
        });

        if (same != tracked.end())
        {
            const auto index = std::distance (tracked.begin(), same);
            kept[(size_t) index] = true;
            if (same->argument.target != entry.source.target)
                retargeted.push_back ({ (int) index, &entry });
        }
        else
            added.push_back (&entry);
    }

    // Everything that could refuse is settled before anything changes.
    const auto needsStreaming = std::any_of (added.begin(), added.end(), [] (const auto* e) { return e->source.kind != SourceKind::Device; });
    if (needsStreaming && ! registry.isStreamingAvailable())
    {
        reason = "FFmpeg not available";
        return false;
    }

    // The same source with another target goes on measuring; only its judging changes.
    for (const auto& [index, entry] : retargeted)
    {
        tracked[(size_t) index].argument.target = entry->source.target;
        applyTarget (index);
    }

    int stopped = 0, started = 0;
    for (auto index = (int) tracked.size() - 1; index >= 0; --index)
    {
        if (tracked[(size_t) index].fromFile && ! kept[(size_t) index])
        {
            registry.removeSource (index);
            tracked.erase (tracked.begin() + index);
            ++stopped;
        }
    }

    for (const auto* entry : added)
    {
        if (! addSource (entry->source, lowestFreeNumber(), true))
        {
            reason = std::exchange (error, {});
            return false;
        }
        ++started;
    }

    summary = juce::String (file.entries.size() - (size_t) started) + " kept (" + juce::String (retargeted.size()) + " with a new target), "
            + juce::String (stopped) + " stopped, " + juce::String (started) + " started";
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

bool HeadlessMonitor::reloadWebConfig()
{
    if (server == nullptr || webConfigFile == juce::File())
        return true;

    // Read here on the message thread (a few milliseconds); the server's loop only swaps a pointer.
    auto loaded = WebConfig::load (webConfigFile);
    if (loaded.config == nullptr)
    {
        std::cerr << "Halvarin: the web configuration was not reloaded, the previous one stays in use: "
                  << loaded.error << std::endl;
        return false;
    }
    server->setWebConfig (std::move (loaded.config));
    std::cerr << "Halvarin: web configuration reloaded from " << webConfigFile.getFullPathName() << std::endl;
    return true;
}

void HeadlessMonitor::collectBreaks (Tracked& source, const BreakMeter& breaks, SourceSnapshot& snapshot) const
{
    // A monitor held up for longer than the log of breaks covers reports those still in it.
    const auto count = breaks.getBreakCount();
    const auto oldestLogged = count > BreakMeter::logSize ? count - BreakMeter::logSize + 1 : 1;
    for (auto number = std::max (source.breaksReported + 1, oldestLogged); number <= count; ++number)
    {
        SourceSnapshot::EndedBreak ended;
        if (! breaks.readBreak (number, ended.report))
            continue;

        const auto& report = ended.report;
        ended.louderThanProgramme = report.hasDelta() && report.deltaLu() > options.breakToleranceLu;
        if (snapshot.target.has_value())
            ended.targetMet = TargetVerdict::judge (*snapshot.target, { report.integratedLufs, report.truePeakDbtp,
                                                                        report.maxShortTermLufs }).met;
        source.breaksLouder += ended.louderThanProgramme ? 1 : 0;
        if (report.hasDelta())
            source.lastBreakDelta = report.deltaLu();
        snapshot.endedBreaks.push_back (ended);
    }

    source.breaksReported = std::max (source.breaksReported, count);
    snapshot.breaksTotal = count;
    snapshot.breaksLouderTotal = source.breaksLouder;
    snapshot.inBreak = breaks.isInBreak();
    snapshot.lastBreakDeltaLu = source.lastBreakDelta;
}

MonitorSnapshot HeadlessMonitor::takeSnapshot()
{
    MonitorSnapshot snapshot;
    snapshot.time = juce::Time::getCurrentTime();
    if (log != nullptr)
        snapshot.log = MonitorSnapshot::LogCounts { log->getLinesDropped(), log->getWriteErrors() };

    for (int index = 0; index < registry.getSourceCount(); ++index)
    {
        const auto& analyzer = registry.getSource (index)->getAnalyzer();

        SourceSnapshot source;
        // A source keeps its number for its life: its place on the command line, from 1, or the
        // lowest number free when its line of the sources file was read.
        source.number = tracked[(size_t) index].number;
        source.name = tracked[(size_t) index].name;
        source.health = registry.getHealth (index);
        source.readings = analyzer.getReadings();
        source.channelPeaksDb = SourceSnapshot::readChannelPeaks (analyzer);
        source.reconnectsTotal = registry.getReconnectCount (index);
        source.droppedFramesTotal = analyzer.getDroppedFrameCount();
        source.measuredSecondsTotal = registry.getMeasuredSeconds (index);
        if (const auto& target = tracked[(size_t) index].argument.target)
        {
            source.target = target;
            source.verdict = TargetVerdict::judge (*target, ProgrammeReadings::current (source.readings, analyzer.getBreaks()));
            source.truePeakOversTotal = analyzer.getTruePeakOverCount();
        }
        collectBreaks (tracked[(size_t) index], analyzer.getBreaks(), source);
        snapshot.sources.push_back (std::move (source));
    }

    // Sources started by a reload take free numbers wherever they are: the outputs list them in order.
    std::stable_sort (snapshot.sources.begin(), snapshot.sources.end(),
                      [] (const SourceSnapshot& a, const SourceSnapshot& b) { return a.number < b.number; });
    snapshot.config = configReload;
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
    // Which numbers exist is known only on the message thread, where sources come and go.
    auto done = std::make_shared<juce::WaitableEvent>();
    auto found = std::make_shared<std::atomic<bool>> (true);
    const bool posted = juce::MessageManager::callAsync ([target = alive, sourceNumber, done, found]
    {
        if (auto* monitor = *target)
            found->store (monitor->reset (sourceNumber), std::memory_order_relaxed);
        done->signal();
    });

    // The message thread may be stopping this server: then nobody will run the reset.
    constexpr int waitSliceMs = 50;
    while (posted && ! done->wait (waitSliceMs))
        if (stopping.load (std::memory_order_acquire))
            return MetricsHttpServer::ResetOutcome::Unavailable;

    if (! posted)
        return MetricsHttpServer::ResetOutcome::Unavailable;

    return found->load (std::memory_order_relaxed) ? MetricsHttpServer::ResetOutcome::Done
                                                   : MetricsHttpServer::ResetOutcome::UnknownSource;
}

bool HeadlessMonitor::reset (std::optional<int> sourceNumber)
{
    if (sourceNumber.has_value())
    {
        const auto source = std::find_if (tracked.begin(), tracked.end(), [&] (const Tracked& t) { return t.number == *sourceNumber; });
        if (source == tracked.end())
            return false;

        registry.resetMeasurement ((int) std::distance (tracked.begin(), source));
    }
    else
    {
        registry.resetAllMeasurements();
    }

    // Shown at once, in both outputs: a scrape after the answer sees the reset, and the log
    // records when it happened (the readings come back within half a second).
    publishAndLog (takeSnapshot());
    return true;
}
