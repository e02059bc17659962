#pragma once

// Only for the tests that drive the real application window, included after every other header:
// X11's macros (Status, None, ...) would break the ones that follow.
#include <juce_graphics/juce_graphics.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <string>
#include <vector>

namespace halvarin::test
{
    /** A connection to the X server held for the whole run. The framework looks the window-manager
        atoms up only if they exist, and a bare X server without a window manager neither has
        them nor keeps atoms once its last client leaves; this connection makes them and keeps
        them, and sends the close request as a window manager's close button would. */
    class WindowManagerStandIn
    {
    public:
        WindowManagerStandIn() : display (XOpenDisplay (nullptr))
        {
            // Windows come and go while they are listed; a vanished one must not end the test process.
            XSetErrorHandler ([] (Display*, XErrorEvent*) { return 0; });

            if (display != nullptr)
            {
                protocols = XInternAtom (display, "WM_PROTOCOLS", False);
                deleteWindow = XInternAtom (display, "WM_DELETE_WINDOW", False);
                XSync (display, False);
            }
        }

        ~WindowManagerStandIn()
        {
            if (display != nullptr)
                XCloseDisplay (display);
        }

        bool sendCloseRequest (unsigned long window) const
        {
            if (display == nullptr)
                return false;

            XEvent event {};
            event.xclient.type = ClientMessage;
            event.xclient.window = (Window) window;
            event.xclient.message_type = protocols;
            event.xclient.format = 32;
            event.xclient.data.l[0] = (long) deleteWindow;
            event.xclient.data.l[1] = CurrentTime;
            const bool sent = XSendEvent (display, (Window) window, False, NoEventMask, &event) != 0;
            XSync (display, False);
            return sent;
        }

        /** The screen's pixels in an area, straight from the server: cheap enough to poll. */
        juce::Image grab (juce::Rectangle<int> area) const
        {
            if (display == nullptr || area.isEmpty())
                return {};

            XImage* pixels = XGetImage (display, DefaultRootWindow (display), area.getX(), area.getY(),
                                        (unsigned int) area.getWidth(), (unsigned int) area.getHeight(), AllPlanes, ZPixmap);
            if (pixels == nullptr)
                return {};

            juce::Image image (juce::Image::RGB, area.getWidth(), area.getHeight(), false);
            for (int y = 0; y < area.getHeight(); ++y)
            {
                for (int x = 0; x < area.getWidth(); ++x)
                {
                    const auto p = XGetPixel (pixels, x, y);
                    image.setPixelAt (x, y, juce::Colour ((juce::uint8) (p >> 16), (juce::uint8) (p >> 8), (juce::uint8) p));
                }
            }
            XDestroyImage (pixels);
            return image;
        }

        struct TopLevel
        {
            unsigned long id = 0;
            juce::Rectangle<int> bounds;
            bool operator== (const TopLevel&) const = default;
        };

        /** The viewable top-level windows with this title, of any client. */
        std::vector<TopLevel> windowsTitled (const std::string& title) const
        {
            std::vector<TopLevel> found;
            if (display == nullptr)
                return found;

            Window rootReturn = 0, parent = 0, * children = nullptr;
            unsigned int count = 0;
            const auto root = DefaultRootWindow (display);
            XSync (display, False);
            if (XQueryTree (display, root, &rootReturn, &parent, &children, &count) == 0)
                return found;

            for (unsigned int i = 0; i < count; ++i)
            {
                XWindowAttributes attributes {};
                if (XGetWindowAttributes (display, children[i], &attributes) == 0 || attributes.map_state != IsViewable
                     || titleOf (children[i]) != title)
                    continue;

                int x = 0, y = 0;
                Window child = 0;
                XTranslateCoordinates (display, children[i], root, 0, 0, &x, &y, &child);
                found.push_back ({ children[i], { x, y, attributes.width, attributes.height } });
            }

            if (children != nullptr)
                XFree (children);
            return found;
        }

        /** Whether the window announces that it takes the close request. */
        bool acceptsCloseRequests (unsigned long window) const
        {
            Atom* announced = nullptr;
            int count = 0;
            bool accepts = false;
            if (display != nullptr && XGetWMProtocols (display, (Window) window, &announced, &count) != 0)
            {
                for (int i = 0; i < count; ++i)
                    accepts = accepts || announced[i] == deleteWindow;
                XFree (announced);
            }
            return accepts;
        }

        juce::Rectangle<int> screenBounds() const
        {
            if (display == nullptr)
                return {};
            return { DisplayWidth (display, DefaultScreen (display)), DisplayHeight (display, DefaultScreen (display)) };
        }

    private:
        std::string titleOf (Window window) const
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

        Display* display = nullptr;
        Atom protocols = 0, deleteWindow = 0;

        JUCE_DECLARE_NON_COPYABLE (WindowManagerStandIn)
    };
}
