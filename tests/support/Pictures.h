#pragma once

// Components painted in this process and pixels compared, for the window tests of the ui and
// the end-to-end tests alike.

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdlib>

namespace halvarin::test
{
    /** Paints a component and its children into a fresh image of its size. */
    inline juce::Image renderComponent (juce::Component& component)
    {
        juce::Image image (juce::Image::ARGB, component.getWidth(), component.getHeight(), true);
        juce::Graphics g (image);
        component.paintEntireComponent (g, true);
        return image;
    }

    inline bool colourNear (juce::Colour a, juce::Colour b, int tolerance)
    {
        return std::abs ((int) a.getRed() - (int) b.getRed()) <= tolerance
            && std::abs ((int) a.getGreen() - (int) b.getGreen()) <= tolerance
            && std::abs ((int) a.getBlue() - (int) b.getBlue()) <= tolerance;
    }

    /** Number of pixels in a region within a tolerance of a colour. */
    inline int countNear (const juce::Image& image, juce::Rectangle<int> region, juce::Colour colour, int tolerance)
    {
        int count = 0;
        region = region.getIntersection (image.getBounds());
        for (int y = region.getY(); y < region.getBottom(); ++y)
            for (int x = region.getX(); x < region.getRight(); ++x)
                if (colourNear (image.getPixelAt (x, y), colour, tolerance))
                    ++count;
        return count;
    }
}
