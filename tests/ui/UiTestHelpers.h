#pragma once

#include "analysis/LoudnessAnalyzer.h"
#include "ui/MeterViewComponent.h"
#include "ui/StripLayout.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdlib>
#include <ostream>

namespace juce
{
    // Readable rectangles in test failures.
    inline void PrintTo (const Rectangle<int>& r, std::ostream* os)    { *os << "(" << r.toString() << ")"; }
}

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

    /** Writes readings into an analyzer's published fields, as its measuring thread would. */
    inline void publish (LoudnessAnalyzer& analyzer, const LoudnessAnalyzer::Readings& r)
    {
        analyzer.publishReadings (r);
    }

    /** Where a stereo device strip of a given size puts its drawings, from the strip's own layout. */
    struct StripGeometry
    {
        explicit StripGeometry (juce::Rectangle<float> bounds)
            : layout (StripLayout::compute ((int) bounds.getWidth(), (int) bounds.getHeight(), {}))
        {
            leftChannelBar = layout.channelBars[0].bar;
            rightChannelBar = layout.channelBars[1].bar;
            momentaryBar = layout.momentaryBar;
            shortTermBar = layout.shortTermBar;
            history = layout.history;
        }

        /** The box that the value of readout 0..6 is drawn in; empty when the strip leaves it out. */
        juce::Rectangle<int> readoutValueBox (int index) const
        {
            const auto& readout = layout.readouts[(size_t) index];
            if (! readout.shown)
                return {};

            return readout.value.expanded (layout.readoutSlack(), 1.0f).getSmallestIntegerContainer();
        }

        static float rowOf (juce::Rectangle<float> bar, double level)
        {
            return bar.getBottom() - bar.getHeight() * MeterViewComponent::lufsToNormalized (level);
        }

        StripLayout layout;
        juce::Rectangle<float> leftChannelBar, rightChannelBar, momentaryBar, shortTermBar, history;
    };
}
