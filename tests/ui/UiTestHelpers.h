#pragma once

#include "analysis/LoudnessAnalyzer.h"
#include "ui/MeterViewComponent.h"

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
    inline void publish (LoudnessAnalyzer& analyzer, const MeterViewComponent::Readings& r)
    {
        analyzer.momentaryLufs = r.momentaryLufs;
        analyzer.shortTermLufs = r.shortTermLufs;
        analyzer.integratedLufs = r.integratedLufs;
        analyzer.loudnessRange = r.loudnessRange;
        analyzer.truePeakDb = r.truePeakDb;
        analyzer.maxMomentaryLufs = r.maxMomentaryLufs;
        analyzer.maxShortTermLufs = r.maxShortTermLufs;
        analyzer.peakLeftDb = r.peakLeftDb;
        analyzer.peakRightDb = r.peakRightDb;
    }

    /** Where a strip of a given size puts its drawings (the strip's layout rules, restated). */
    struct StripGeometry
    {
        explicit StripGeometry (juce::Rectangle<float> bounds)
        {
            auto inner = bounds.reduced (4.0f, 4.0f);
            inner.removeFromTop (22.0f + 30.0f + 2.0f);
            auto content = inner;

            auto stereo = content.removeFromLeft (56.0f).reduced (4.0f, 4.0f).reduced (3.0f, 0.0f);
            const auto w = stereo.getWidth();
            stereo.removeFromBottom (20.0f);
            leftChannelBar = { stereo.getX(), stereo.getY(), 0.35f * w, stereo.getHeight() };
            rightChannelBar = leftChannelBar.withX (stereo.getX() + 0.65f * w);

            const auto barColumn = content.removeFromLeft (content.getWidth() * 0.22f);
            const auto bw = (barColumn.getWidth() - 18.0f) / 2.0f;
            auto bars = barColumn.reduced (6.0f, 4.0f);
            momentaryBar = bars.removeFromLeft (bw).withTrimmedBottom (20.0f);
            bars.removeFromLeft (6.0f);
            shortTermBar = bars.removeFromLeft (bw).withTrimmedBottom (20.0f);

            readouts = content.removeFromLeft (160.0f).reduced (4.0f, 4.0f);
            history = content.reduced (4.0f, 4.0f);
        }

        /** The value box of readout row 0..6. */
        juce::Rectangle<int> readoutValueBox (int row) const
        {
            const auto rowHeight = readouts.getHeight() / 7.0f;
            const auto y = readouts.getY() + rowHeight * (float) row;
            const auto lw = std::min (readouts.getWidth(), 28.0f);
            const auto right = readouts.getX() + lw + (readouts.getWidth() - lw) / 2.0f - 8.0f;
            return juce::Rectangle<float> (right - 80.0f, y, 80.0f, rowHeight).getSmallestIntegerContainer();
        }

        static float rowOf (juce::Rectangle<float> bar, double level)
        {
            return bar.getBottom() - bar.getHeight() * MeterViewComponent::lufsToNormalized (level);
        }

        juce::Rectangle<float> leftChannelBar, rightChannelBar, momentaryBar, shortTermBar, readouts, history;
    };
}
