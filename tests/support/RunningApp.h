#pragma once

#include <juce_graphics/juce_graphics.h>

#include <map>
#include <memory>
#include <set>
#include <vector>

namespace halvarin::test
{
    class WindowManagerStandIn;

    /** A program of this project (the application) run as a child process: its arguments and
        environment changes, its output (stdout and stderr, appended to a file), a signal, its
        exit awaited with a bound, and the processes it left behind. For the application's
        window under X it also finds the window and drives it as a user would (xdotool).
        Killed and reaped when it goes. Use it from one thread. */
    class RunningApp
    {
    public:
        struct Options
        {
            juce::File executable;
            juce::StringArray arguments;
            std::map<juce::String, juce::String> environment;   // set in the child
            juce::StringArray unsetEnvironment;                  // removed in the child, e.g. DISPLAY
            juce::File outputFile;                               // stdout and stderr; none: a temporary file
            juce::File screenshotFolder;                         // where screenshot() keeps its files
        };

        explicit RunningApp (Options options);
        ~RunningApp();

        /** Starts the process; false when it could not be started. */
        bool launch();

        /** For the window: waits until no other run of the app holds the one-instance lock,
            launches, and waits for a 900 x 650 window; tries again should another run slip in
            first (ours then hands over and exits at once). */
        bool start();

        bool isRunning();
        int getPid() const noexcept                 { return pid; }
        bool sendSignal (int signalNumber) const;

        /** Waits for the process to end: its exit code, or -1 when it did not end in time (it is
            then killed) or did not exit by itself (a signal). */
        int waitForExit (int timeoutMs);

        /** What the process wrote to stdout and stderr so far. */
        juce::String getOutput() const;

        //==============================================================================
        /** The window's close request, as a window manager's close button sends it; then the
            exit code as waitForExit (30000) gives it. */
        int close();

        juce::Rectangle<int> getBounds() const      { return bounds; }
        unsigned long getWindowId() const noexcept  { return window; }

        /** A visible top-level window titled like the app's, of any run of the app. */
        struct TitledWindow
        {
            unsigned long id = 0;
            juce::Rectangle<int> bounds;
            bool operator== (const TitledWindow&) const = default;
        };

        /** Every visible window titled like the app's, of any process (another run's too); with
            settleMs, once the list stayed the same that long (the framework maps a window before
            it has its final size and may replace it while it sets up), waiting at most timeoutMs. */
        std::vector<TitledWindow> titledWindows (int settleMs = 0, int timeoutMs = 30000);

        /** Whether the window announces that it takes a window manager's close request. */
        bool acceptsCloseRequests (unsigned long windowId);

        /** The X screen's size, at the origin. */
        juce::Rectangle<int> getScreenBounds();

        /** Moves the window to the screen's corner and gives it a new size, as a user's drag
            would; true once the window has it. */
        bool resizeTo (int width, int height);

        /** The app's visible top-level windows: one more while a pop-up (a combo box's list) is open. */
        int visibleWindowCount() const;

        void click (juce::Point<int> inWindow) const;
        void type (const juce::String& text) const;
        void key (const juce::String& name) const;

        /** The window's pixels, cheap enough to poll. */
        juce::Image grab() const;

        /** A screenshot of the whole screen, kept as name.png in the screenshot folder; the window's part of it is returned. */
        juce::Image screenshot (const juce::String& name) const;

        const juce::File& getScreenshotFolder() const noexcept { return options.screenshotFolder; }

        //==============================================================================
        /** Makes this process the reaper of its descendants' orphans, so that they can be counted. */
        static bool adoptOrphans();

        /** Process ids whose parent is `parent`, from /proc. */
        static std::set<int> childrenOf (int parent);

        /** Live processes that became children of this process since launch() (with
            adoptOrphans(), orphans of the app) other than the app itself and this test's own X
            tools, as "pid name (command line)". Dead ones handed here are reaped on the way. */
        juce::StringArray orphans() const;

        /** The framework keeps one instance per machine through a lock file in /var/tmp. Where
            allowed, this process (and the apps it starts) gets a private /var/tmp, so another
            run of the app elsewhere cannot turn ours into a second launch. */
        static bool isolateInstanceLock (const juce::File& privateVarTmp);

    private:
        bool findWindow();
        WindowManagerStandIn& standIn();

        const Options options;
        juce::File output;
        std::unique_ptr<juce::TemporaryFile> temporaryOutput;
        std::unique_ptr<WindowManagerStandIn> windowManager;
        std::set<int> childrenBefore;
        int pid = -1;
        int exitCode = -1;
        unsigned long window = 0;
        juce::Rectangle<int> bounds;

        JUCE_DECLARE_NON_COPYABLE (RunningApp)
    };
}
