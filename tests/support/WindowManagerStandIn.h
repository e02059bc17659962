#pragma once

// Only for the tests that drive the real application window, included after every other header:
// X11's macros (Status, None, ...) would break the ones that follow.
#include <juce_graphics/juce_graphics.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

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

    private:
        Display* display = nullptr;
        Atom protocols = 0, deleteWindow = 0;

        JUCE_DECLARE_NON_COPYABLE (WindowManagerStandIn)
    };
}
