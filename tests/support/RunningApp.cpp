#include "RunningApp.h"
#include "TestSupport.h"

// X11 last: its macros (Status, None, ...) would break the headers above.
#include "WindowManagerStandIn.h"

#include <csignal>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace halvarin::test
{
namespace
{
    juce::String runOutput (const juce::StringArray& args, int timeoutMs = 10000)
    {
        juce::String out;
        return run (args, timeoutMs, &out) == 0 ? out.trim() : juce::String();
    }
}

RunningApp::RunningApp (Options o) : options (std::move (o))
{
    if (options.outputFile != juce::File())
    {
        output = options.outputFile;
    }
    else
    {
        temporaryOutput = std::make_unique<juce::TemporaryFile> (".txt");
        output = temporaryOutput->getFile();
    }
}

RunningApp::~RunningApp()
{
    if (pid > 0)
    {
        ::kill (pid, SIGKILL);
        ::waitpid (pid, nullptr, 0);
    }
}

bool RunningApp::launch()
{
    // Everything the child needs is made before fork: it only calls async-signal-safe functions.
    std::vector<std::string> arguments { options.executable.getFullPathName().toStdString() };
    for (const auto& a : options.arguments)
        arguments.push_back (a.toStdString());

    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e)
    {
        const juce::String entry (*e);
        const auto name = entry.upToFirstOccurrenceOf ("=", false, false);
        if (! options.unsetEnvironment.contains (name) && options.environment.count (name) == 0)
            environment.emplace_back (*e);
    }
    for (const auto& [name, value] : options.environment)
        environment.push_back ((name + "=" + value).toStdString());

    std::vector<char*> argv, envp;
    for (auto& a : arguments)   argv.push_back (a.data());
    for (auto& e : environment) envp.push_back (e.data());
    argv.push_back (nullptr);
    envp.push_back (nullptr);

    const int fd = ::open (output.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;

    childrenBefore = childrenOf (::getpid());
    pid = ::fork();
    if (pid == 0)
    {
        ::dup2 (fd, 1);
        ::dup2 (fd, 2);
        ::execve (argv[0], argv.data(), envp.data());
        ::_exit (127);
    }
    ::close (fd);
    exitCode = -1;
    return pid > 0;
}

WindowManagerStandIn& RunningApp::standIn()
{
    if (windowManager == nullptr)
        windowManager = std::make_unique<WindowManagerStandIn>();
    return *windowManager;
}

bool RunningApp::start()
{
    standIn();

    for (int attempt = 0; attempt < 5; ++attempt)
    {
        {
            juce::InterProcessLock lock ("juceAppLock_Halvarin");
            if (! lock.enter (60000))
                continue;
        }

        if (! launch())
            return false;

        // The window is mapped before it takes its size: wait for 900 x 650.
        if (waitUntil ([this] { return (findWindow() && bounds.getWidth() == 900 && bounds.getHeight() == 650)
                                       || ! isRunning(); }, 30000, 200)
             && isRunning())
            return true;

        waitForExit (0);
    }
    return false;
}

bool RunningApp::isRunning()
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

bool RunningApp::sendSignal (int signalNumber) const
{
    return pid > 0 && ::kill (pid, signalNumber) == 0;
}

int RunningApp::waitForExit (int timeoutMs)
{
    if (! waitUntil ([this] { return ! isRunning(); }, timeoutMs, 100))
    {
        ::kill (pid, SIGKILL);
        ::waitpid (pid, nullptr, 0);
        pid = -1;
        return -1;
    }
    return exitCode;
}

juce::String RunningApp::getOutput() const
{
    return output.loadFileAsString();
}

//==============================================================================
int RunningApp::close()
{
    if (window != 0 && windowManager != nullptr)
        windowManager->sendCloseRequest (window);
    return waitForExit (30000);
}

std::vector<RunningApp::TitledWindow> RunningApp::titledWindows (int settleMs, int timeoutMs)
{
    const auto list = [this]
    {
        std::vector<TitledWindow> windows;
        for (const auto& w : standIn().windowsTitled ("Halvarin"))
            windows.push_back ({ w.id, w.bounds });
        return windows;
    };

    auto last = list();
    if (settleMs <= 0)
        return last;

    constexpr int pollMs = 100;
    int sameForMs = 0;
    for (int waited = 0; waited < timeoutMs && sameForMs < settleMs; waited += pollMs)
    {
        juce::Thread::sleep (pollMs);
        auto now = list();
        sameForMs = (! now.empty() && now == last) ? sameForMs + pollMs : 0;
        last = std::move (now);
    }
    return last;
}

bool RunningApp::acceptsCloseRequests (unsigned long windowId)
{
    return standIn().acceptsCloseRequests (windowId);
}

juce::Rectangle<int> RunningApp::getScreenBounds()
{
    return standIn().screenBounds();
}

bool RunningApp::resizeTo (int width, int height)
{
    const auto id = juce::String ((juce::int64) window);
    run ({ "xdotool", "windowmove", id, "0", "0" });
    run ({ "xdotool", "windowsize", id, juce::String (width), juce::String (height) });
    return waitUntil ([&] { return findWindow() && bounds == juce::Rectangle<int> (0, 0, width, height); }, 20000, 200);
}

int RunningApp::visibleWindowCount() const
{
    if (pid <= 0)
        return 0;
    auto ids = juce::StringArray::fromLines (runOutput ({ "xdotool", "search", "--onlyvisible", "--pid", juce::String (pid), "" }, 5000));
    ids.removeEmptyStrings();
    return ids.size();
}

void RunningApp::click (juce::Point<int> inWindow) const
{
    // No --sync: that xdotool waits forever when the pointer is already there.
    run ({ "xdotool", "mousemove", juce::String (bounds.getX() + inWindow.x),
           juce::String (bounds.getY() + inWindow.y), "click", "1" });
}

void RunningApp::type (const juce::String& text) const
{
    run ({ "xdotool", "type", "--delay", "15", text });
}

void RunningApp::key (const juce::String& name) const
{
    run ({ "xdotool", "key", name });
}

juce::Image RunningApp::grab() const
{
    return windowManager != nullptr ? windowManager->grab (bounds) : juce::Image();
}

juce::Image RunningApp::screenshot (const juce::String& name) const
{
    const auto file = options.screenshotFolder.getChildFile (name + ".png");
    file.deleteFile();
    if (run ({ "import", "-window", "root", file.getFullPathName() }, 30000) != 0)
        return {};

    const auto screen = juce::ImageFileFormat::loadFrom (file);
    if (! screen.isValid() || ! screen.getBounds().contains (bounds))
        return {};
    return screen.getClippedImage (bounds).createCopy();
}

bool RunningApp::findWindow()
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

//==============================================================================
bool RunningApp::adoptOrphans()
{
    return ::prctl (PR_SET_CHILD_SUBREAPER, 1) == 0;
}

std::set<int> RunningApp::childrenOf (int parent)
{
    std::set<int> children;
    for (const auto& entry : juce::File ("/proc").findChildFiles (juce::File::findDirectories, false))
    {
        const auto id = entry.getFileName().getIntValue();
        if (id <= 0)
            continue;
        // "pid (comm) state ppid ...": the name may hold spaces and parentheses, so read after the last ')'.
        const auto stat = entry.getChildFile ("stat").loadFileAsString();
        const auto fields = juce::StringArray::fromTokens (stat.fromLastOccurrenceOf (")", false, false).trim(), " ", {});
        if (fields.size() > 1 && fields[1].getIntValue() == parent)
            children.insert (id);
    }
    return children;
}

juce::StringArray RunningApp::orphans() const
{
    // A screenshot or input tool the test stopped waiting for may not be reaped yet.
    static const juce::StringArray ownTools { "xdotool", "import", "xwininfo", "xprop" };

    juce::StringArray found;
    for (const auto id : childrenOf (::getpid()))
    {
        if (id == pid || childrenBefore.count (id) != 0)
            continue;
        const auto process = juce::File ("/proc/" + juce::String (id));
        const auto name = process.getChildFile ("comm").loadFileAsString().trim();
        if (ownTools.contains (name))
            continue;

        // A process killed after its parent is handed here dead: reaped, it is no orphan.
        const auto state = process.getChildFile ("stat").loadFileAsString().fromLastOccurrenceOf (")", false, false).trim();
        if (state.startsWith ("Z") && ::waitpid (id, nullptr, WNOHANG) == id)
            continue;
        found.add (juce::String (id) + " " + name + " (" + process.getChildFile ("cmdline").loadFileAsString()
                                                              .replaceCharacter (0, ' ').trim() + ")");
    }
    return found;
}

bool RunningApp::isolateInstanceLock (const juce::File& privateVarTmp)
{
    return juce::File ("/var/tmp").isDirectory() && privateVarTmp.createDirectory()
        && ::unshare (CLONE_NEWNS) == 0
        && ::mount ("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0
        && ::mount (privateVarTmp.getFullPathName().toRawUTF8(), "/var/tmp", nullptr, MS_BIND, nullptr) == 0;
}
}
