#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <vector>

namespace
{
    using namespace halvarin::test;

    juce::File findApplication()
    {
        // The artefact folder is named after the build configuration.
        const juce::File artefacts (HALVARIN_BINARY_DIR "/app/Halvarin_artefacts");
        for (const auto& f : artefacts.findChildFiles (juce::File::findFiles, true, "Halvarin"))
            if (f.hasFileExtension ("") && ::access (f.getFullPathName().toRawUTF8(), X_OK) == 0)
                return f;
        return {};
    }

    // The framework keeps one instance per application name with a lock file in /var/tmp (or /tmp),
    // shared by every copy on the machine. Where allowed, this test gives itself and the copies it
    // starts a private /var/tmp (its own mount namespace), so a copy running elsewhere cannot turn
    // ours into a second launch; otherwise it waits until nobody holds the lock.
    bool isolateInstanceLock (const juce::File& privateVarTmp)
    {
        if (! juce::File ("/var/tmp").isDirectory() || ::unshare (CLONE_NEWNS) != 0)
            return false;

        return ::mount ("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0
            && ::mount (privateVarTmp.getFullPathName().toRawUTF8(), "/var/tmp", nullptr, MS_BIND, nullptr) == 0;
    }

    bool waitForInstanceLockFree (int timeoutMs)
    {
        const juce::File varTmp ("/var/tmp");
        const auto lock = (varTmp.isDirectory() ? varTmp : juce::File ("/tmp")).getChildFile ("juceAppLock_Halvarin");

        for (int waited = 0;; waited += 100)
        {
            const int fd = ::open (lock.getFullPathName().toRawUTF8(), O_RDONLY);
            if (fd < 0)
                return true;

            struct flock fl {};
            fl.l_type = F_WRLCK;
            fl.l_whence = SEEK_SET;
            const bool free = ::fcntl (fd, F_GETLK, &fl) == 0 && fl.l_type == F_UNLCK;
            ::close (fd);

            if (free)
                return true;
            if (waited >= timeoutMs)
                return false;
            juce::Thread::sleep (100);
        }
    }

    struct WindowInfo
    {
        ::Window id;
        int x, y, width, height;
        bool operator== (const WindowInfo&) const = default;
    };

    // A plain Xlib client: lists the viewable top-level windows with a given title and
    // talks to them as a window manager's close button would.
    class XClient
    {
    public:
        XClient() : display (XOpenDisplay (nullptr))
        {
            // Windows come and go while we look; a vanished one must not end the test process.
            XSetErrorHandler ([] (Display*, XErrorEvent*) { return 0; });

            // A window manager creates these atoms; the framework only looks them up (and does
            // not announce the close protocol when they are missing), so a bare X server needs
            // them before the application starts.
            if (display != nullptr)
                for (auto* name : { "WM_PROTOCOLS", "WM_DELETE_WINDOW", "WM_TAKE_FOCUS", "_NET_WM_PING" })
                    XInternAtom (display, name, False);
        }

        ~XClient() { if (display != nullptr) XCloseDisplay (display); }

        bool isOpen() const noexcept { return display != nullptr; }
        int screenWidth() const      { return DisplayWidth (display, DefaultScreen (display)); }
        int screenHeight() const     { return DisplayHeight (display, DefaultScreen (display)); }

        std::vector<WindowInfo> windowsTitled (const char* title)
        {
            std::vector<WindowInfo> found;
            ::Window rootReturn = 0, parent = 0, * children = nullptr;
            unsigned int count = 0;
            const auto root = DefaultRootWindow (display);

            XSync (display, False);
            if (XQueryTree (display, root, &rootReturn, &parent, &children, &count) == 0)
                return found;

            for (unsigned int i = 0; i < count; ++i)
            {
                XWindowAttributes attributes {};
                if (XGetWindowAttributes (display, children[i], &attributes) == 0 || attributes.map_state != IsViewable)
                    continue;

                if (titleOf (children[i]) != title)
                    continue;

                int x = 0, y = 0;
                ::Window child = 0;
                XTranslateCoordinates (display, children[i], root, 0, 0, &x, &y, &child);
                found.push_back ({ children[i], x, y, attributes.width, attributes.height });
            }

            if (children != nullptr)
                XFree (children);
            return found;
        }

        /** The titled windows once they have stayed the same for a second (the framework maps a
            window before it has its final size, and may replace it while it sets up). */
        std::vector<WindowInfo> settledWindowsTitled (const char* title, int timeoutMs)
        {
            std::vector<WindowInfo> last;
            int sameFor = 0;
            for (int waited = 0; waited < timeoutMs; waited += 100)
            {
                auto now = windowsTitled (title);
                sameFor = (! now.empty() && now == last) ? sameFor + 1 : 0;
                last = std::move (now);
                if (sameFor >= 10)
                    break;
                juce::Thread::sleep (100);
            }
            return last;
        }

        /** What a title bar's close button makes a window manager send. */
        void requestClose (::Window window)
        {
            XEvent event {};
            event.xclient.type = ClientMessage;
            event.xclient.window = window;
            event.xclient.message_type = XInternAtom (display, "WM_PROTOCOLS", False);
            event.xclient.format = 32;
            event.xclient.data.l[0] = (long) XInternAtom (display, "WM_DELETE_WINDOW", False);
            event.xclient.data.l[1] = CurrentTime;
            XSendEvent (display, window, False, NoEventMask, &event);
            XFlush (display);
        }

        bool acceptsCloseRequests (::Window window)
        {
            Atom* protocols = nullptr;
            int count = 0;
            bool accepts = false;
            if (XGetWMProtocols (display, window, &protocols, &count) != 0)
            {
                const auto deleteWindow = XInternAtom (display, "WM_DELETE_WINDOW", False);
                for (int i = 0; i < count; ++i)
                    accepts = accepts || protocols[i] == deleteWindow;
                XFree (protocols);
            }
            return accepts;
        }

    private:
        std::string titleOf (::Window window)
        {
            XTextProperty property {};
            std::string title;
            if (XGetWMName (display, window, &property) != 0 && property.value != nullptr)
            {
                title.assign ((const char*) property.value, property.nitems);
                XFree (property.value);
            }
            return title;
        }

        Display* display;
    };

    // Started with a private HOME and TMPDIR so nothing of this run lands in the user's folders.
    std::unique_ptr<juce::ChildProcess> launch (const juce::File& app, const TempDir& home)
    {
        auto process = std::make_unique<juce::ChildProcess>();
        const auto dir = home.getFile().getFullPathName();
        if (! process->start (juce::StringArray { "env", "HOME=" + dir, "TMPDIR=" + dir, app.getFullPathName() }, 0))
            return nullptr;
        return process;
    }
}

TEST (Application, OneWindowSingleInstanceAndCloseButtonQuits)
{
    const auto app = findApplication();
    if (! app.existsAsFile())
        GTEST_SKIP() << "the application was not built in " HALVARIN_BINARY_DIR;

    TempDir home ("halvarin_app_test");
    const auto varTmp = home / "var_tmp";
    ASSERT_TRUE (varTmp.createDirectory());
    if (! isolateInstanceLock (varTmp))
        ASSERT_TRUE (waitForInstanceLockFree (60000)) << "another Halvarin keeps running";

    XClient x;
    ASSERT_TRUE (x.isOpen()) << "no X display";
    ASSERT_TRUE (x.windowsTitled ("Halvarin").empty());

    auto first = launch (app, home);
    ASSERT_NE (first, nullptr);

    auto windows = x.settledWindowsTitled ("Halvarin", 30000);
    ASSERT_EQ (windows.size(), 1u) << "not one window titled Halvarin";
    const auto window = windows.front();
    EXPECT_EQ (window.width, 900);
    EXPECT_EQ (window.height, 650);
    EXPECT_NEAR (window.x, (x.screenWidth() - 900) / 2, 1) << "not centred";
    EXPECT_NEAR (window.y, (x.screenHeight() - 650) / 2, 1) << "not centred";
    EXPECT_TRUE (x.acceptsCloseRequests (window.id));

    // A second launch hands over to the running copy and ends; the first keeps its one window.
    auto second = launch (app, home);
    ASSERT_NE (second, nullptr);
    ASSERT_TRUE (second->waitForProcessToFinish (30000)) << "the second copy kept running";
    EXPECT_EQ (second->getExitCode(), 0u);
    EXPECT_TRUE (first->isRunning());
    windows = x.settledWindowsTitled ("Halvarin", 5000);
    ASSERT_EQ (windows.size(), 1u);
    EXPECT_EQ (windows.front(), window);

    x.requestClose (window.id);
    const bool ended = first->waitForProcessToFinish (30000);
    if (! ended)
        first->kill();

    ASSERT_TRUE (ended) << "the close button did not end the program";
    EXPECT_EQ (first->getExitCode(), 0u);
    EXPECT_TRUE (waitUntil ([&] { return x.windowsTitled ("Halvarin").empty(); }, 5000));
}
