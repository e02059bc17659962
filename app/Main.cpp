#include "MainWindow.h"
#include "monitor/CommandLine.h"
#include "monitor/HeadlessMonitor.h"
#include "monitor/ProcessSignals.h"
#include "monitor/SourceArguments.h"
#include "monitor/SourcesFile.h"
#include "monitor/WebConfig.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdlib>
#include <iostream>
#include <malloc.h>
#include <memory>

class HalvarinApplication final : public juce::JUCEApplication
{
public:
    HalvarinApplication() = default;
    ~HalvarinApplication() override { mainWindow = nullptr; }

    const juce::String getApplicationName() override       { return "Halvarin"; }
    const juce::String getApplicationVersion() override    { return "0.1.0"; }
    bool moreThanOneInstanceAllowed() override             { return false; }

    void initialise (const juce::String&) override
    {
        // The old window, if any, goes only after the new one is stored.
        auto previous = std::exchange (mainWindow, std::make_unique<MainWindow> (getApplicationName(), SourceArguments::makeAdder (initialSources)));
        previous.reset();
    }

    void shutdown() override                               { mainWindow = nullptr; }
    void anotherInstanceStarted (const juce::String&) override {}
    void systemRequestedQuit() override                    { quit(); }

    /** The SOURCE arguments main() parsed, for the window's first strips. Set before the framework starts. */
    static inline std::vector<CommandLine::SourceArgument> initialSources;

private:
    std::unique_ptr<MainWindow> mainWindow;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (HalvarinApplication)
};

static juce::JUCEApplicationBase* createHalvarinApplication()
{
    return new HalvarinApplication();
}

/** Runs the monitor on a message loop of its own, with no window and no display, until
    SIGINT or SIGTERM. */
static int runHeadless (const CommandLine::Options& options)
{
    // Months of reconnects allocate and free the decoders' larger buffers (codec state, a
    // demuxer's tables and seek-back buffer, segments, the rings) on many threads. With glibc's
    // sliding threshold they land in the arenas once one was freed, and stay resident there in
    // pieces; mapped on their own, each goes back to the system when freed, and the resident
    // size follows what is held.
    constexpr int ownMappingFrom = 64 * 1024;
    mallopt (M_MMAP_THRESHOLD, ownMappingFrom);
    mallopt (M_TRIM_THRESHOLD, ownMappingFrom);
    // Two threads a live source would otherwise spread over up to eight arenas a core, each
    // holding freed memory of its own, so the resident size grew with the machine's core count;
    // the threads' own caches take most allocations, so a few arenas cost no time.
    constexpr int arenas = 8;
    mallopt (M_ARENA_MAX, arenas);

    const juce::ScopedJuceInitialiser_GUI messageLoop;
    auto& messageManager = *juce::MessageManager::getInstance();

    auto monitor = std::make_unique<HeadlessMonitor> (options);
    const ProcessSignals signals ([&messageManager] { messageManager.stopDispatchLoop(); },
                                  [&monitor] { if (monitor != nullptr) monitor->reload(); });

    monitor->setOnReaderLeft ([&messageManager] { messageManager.stopDispatchLoop(); });

    if (! signals.isInstalled() || ! monitor->start())
    {
        std::cerr << "Halvarin: " << (signals.isInstalled() ? monitor->getError() : juce::String ("cannot install signal handlers"))
                  << std::endl;
        return 1;
    }

    messageManager.runDispatchLoop();
    monitor->shutDown();

    // Nothing runs any more and nothing is left on disk or as a child. Releasing the sources
    // one by one (each analyzer waits out a grace period) would take seconds with many of them,
    // longer than a stop may; the process ends here instead.
    std::cout.flush();
    std::_Exit (0);
}

/** Checks the files the command line names, as an operator does before a reload; 0 when all
    are good, else 1 with the reason. */
static int checkConfig (const CommandLine::Options& options)
{
    const auto here = juce::File::getCurrentWorkingDirectory();
    bool good = true;

    if (options.sourcesFile.isNotEmpty())
    {
        const auto sources = SourcesFile::read (here.getChildFile (options.sourcesFile));
        if (sources.succeeded())
            std::cout << options.sourcesFile << ": " << sources.entries.size() << (sources.entries.size() == 1 ? " source" : " sources") << ", good" << std::endl;
        else
            std::cerr << "Halvarin: " << sources.error << std::endl;
        good = sources.succeeded() && good;
    }

    if (options.webConfigFile.isNotEmpty())
    {
        const auto web = WebConfig::load (here.getChildFile (options.webConfigFile));
        if (web.config != nullptr)
            std::cout << options.webConfigFile << ": good" << std::endl;
        else
            std::cerr << "Halvarin: " << web.error << std::endl;
        good = web.config != nullptr && good;
    }

    return good ? 0 : 1;
}

int main (int argc, char* argv[])
{
    const auto commandLine = CommandLine::parse (argc, argv);

    switch (commandLine.action)
    {
        case CommandLine::Result::Action::ShowHelp:
            std::cout << CommandLine::getUsage() << std::flush;
            return commandLine.getExitCode();

        case CommandLine::Result::Action::Fail:
            std::cerr << "Halvarin: " << commandLine.error << "\n\n" << CommandLine::getUsage() << std::flush;
            return commandLine.getExitCode();

        case CommandLine::Result::Action::CheckConfig:
            return checkConfig (commandLine.options);

        case CommandLine::Result::Action::Run:
            break;
    }

    if (commandLine.options.headless)
        return runHeadless (commandLine.options);

    HalvarinApplication::initialSources = commandLine.options.sources;
    if (commandLine.options.sourcesFile.isNotEmpty())
    {
        const auto file = SourcesFile::read (juce::File::getCurrentWorkingDirectory().getChildFile (commandLine.options.sourcesFile));
        if (! file.succeeded())
        {
            std::cerr << "Halvarin: " << file.error << std::endl;
            return 1;
        }
        for (const auto& entry : file.entries)
            HalvarinApplication::initialSources.push_back (entry.source);
    }
    juce::JUCEApplicationBase::createInstance = &createHalvarinApplication;
    return juce::JUCEApplicationBase::main (argc, const_cast<const char**> (argv));
}
