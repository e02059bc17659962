#include "HistoryGraph.h"

#include "MeterViewComponent.h"

#include <algorithm>
#include <array>

namespace
{
    const juce::Colour gridColour          { 0x20ffffff };
    const juce::Colour referenceLineColour { 0x66ff4444 };
    const juce::Colour referenceTextColour { 0xaaff4444 };
    const juce::Colour belowFillColour     { 0x1844ddff };
    const juce::Colour aboveFillColour     { 0x18ff4444 };
    const juce::Colour shortTermColour     { 0xcc44ddff };
    const juce::Colour shortTermOverColour { 0xccff4444 };
    const juce::Colour momentaryColour     { 0xccffcc44 };
    const juce::Colour integratedColour    { 0xaa44ff44 };

    constexpr std::array<int, 7> gridLevels { -3, -6, -9, -18, -27, -36, -45 };
    constexpr auto referenceLevel = (float) MeterViewComponent::referenceLevel;

    juce::Font plainFont (float height)  { return juce::Font (height, juce::Font::plain); }
    juce::Font boldFont (float height)   { return juce::Font (height, juce::Font::bold); }

    // Horizontal lines sit on the row that truncating y toward zero gives.
    void horizontalLine (juce::Graphics& g, float y, float left, float right)
    {
        g.drawHorizontalLine ((int) y, left, right);
    }

    struct ShortTermPoint { float x, y, value; };

    /** The short-term curve's two fills and two lines: below the reference in blue, above it in red. */
    struct ShortTermLayer
    {
        juce::Path belowFill, aboveFill, normalLine, overLine;

        void draw (juce::Graphics& g) const
        {
            g.setColour (belowFillColour);
            g.fillPath (belowFill);
            g.setColour (aboveFillColour);
            g.fillPath (aboveFill);
            g.setColour (shortTermColour);
            g.strokePath (normalLine, juce::PathStrokeType (1.5f));
            g.setColour (shortTermOverColour);
            g.strokePath (overLine, juce::PathStrokeType (1.5f));
        }
    };

    /** The below-fill is the area under the curve cut off at the reference row, the above-fill
        the area between that row and the curve where the curve is above it. Each is built as
        whole outlines rather than one piece per pair of points: the same area, but the
        rasteriser sees two edges per row instead of hundreds. */
    ShortTermLayer makeShortTermLayer (const ShortTermPoint* points, int numPoints, float referenceY, float plotBottom)
    {
        ShortTermLayer layer;
        auto& [belowFill, aboveFill, normalLine, overLine] = layer;

        // Consecutive segments of one colour continue the same line.
        const auto addSegment = [] (juce::Path& path, juce::Point<float> a, juce::Point<float> b)
        {
            if (path.isEmpty() || path.getCurrentPosition() != a)
                path.startNewSubPath (a);
            path.lineTo (b);
        };

        const auto isAbove = [] (const ShortTermPoint& p) { return p.value > referenceLevel; };
        const auto clipped = [&] (const ShortTermPoint& p) { return juce::Point<float> { p.x, isAbove (p) ? referenceY : p.y }; };

        const auto& first = points[0];
        belowFill.startNewSubPath (first.x, plotBottom);
        belowFill.lineTo (clipped (first));

        if (isAbove (first))
        {
            aboveFill.startNewSubPath (first.x, referenceY);
            aboveFill.lineTo (first.x, first.y);
        }

        for (int i = 1; i < numPoints; ++i)
        {
            const auto& a = points[i - 1];
            const auto& b = points[i];

            if (isAbove (a) == isAbove (b))
            {
                addSegment (isAbove (a) ? overLine : normalLine, { a.x, a.y }, { b.x, b.y });

                if (isAbove (b))
                    aboveFill.lineTo (b.x, b.y);
            }
            else
            {
                // The curve crosses the reference row between the two points; split it there.
                const auto crossX = a.x + (referenceLevel - a.value) / (b.value - a.value) * (b.x - a.x);
                const juce::Point<float> crossing { crossX, referenceY };

                belowFill.lineTo (crossing);

                if (isAbove (a))
                {
                    aboveFill.lineTo (crossing);
                    aboveFill.closeSubPath();
                    addSegment (overLine, { a.x, a.y }, crossing);
                    addSegment (normalLine, crossing, { b.x, b.y });
                }
                else
                {
                    aboveFill.startNewSubPath (crossing);
                    aboveFill.lineTo (b.x, b.y);
                    addSegment (normalLine, { a.x, a.y }, crossing);
                    addSegment (overLine, crossing, { b.x, b.y });
                }
            }

            belowFill.lineTo (clipped (b));
        }

        const auto& last = points[numPoints - 1];
        belowFill.lineTo (last.x, plotBottom);
        belowFill.closeSubPath();

        if (isAbove (last))
        {
            aboveFill.lineTo (last.x, referenceY);
            aboveFill.closeSubPath();
        }

        return layer;
    }
}

/** Where the curves go inside the graph's area, and the level scale. */
struct HistoryGraph::Plot
{
    Plot (juce::Rectangle<float> area, juce::Rectangle<float> plot)
        : x (area.getX()),
          y (area.getY()),
          labelWidth (plot.getX() - area.getX()),
          width (plot.getWidth()),
          timeRowHeight (area.getBottom() - plot.getBottom()),
          height (plot.getHeight()),
          left (plot.getX()),
          right (left + width),
          bottom (y + height)
    {
    }

    bool isUsable() const noexcept         { return width >= 4.0f && height >= 4.0f; }
    bool hasScaleTexts() const noexcept    { return labelWidth > 0.0f; }

    float levelToY (float level) const noexcept
    {
        return bottom - height * juce::jlimit (0.0f, 1.0f, (level - bottomLevel) / -bottomLevel);
    }

    /** A level's text in the label column, centred on its row. */
    void drawLevelText (juce::Graphics& g, const juce::String& text, float level) const
    {
        g.drawText (text, juce::Rectangle<float> (x, levelToY (level) - 5.0f, labelWidth, 10.0f), juce::Justification::centred, true);
    }

    void drawScale (juce::Graphics& g, float targetLevel) const
    {
        const bool withScaleTexts = hasScaleTexts();
        g.setFont (plainFont (9.0f));
        for (const auto level : gridLevels)
        {
            g.setColour (gridColour);
            horizontalLine (g, levelToY ((float) level), left, right);

            if (withScaleTexts)
            {
                g.setColour (MeterViewComponent::dimTextColour.withAlpha (0.6f));
                drawLevelText (g, juce::String (level), (float) level);
            }
        }

        const auto targetY = levelToY (targetLevel);
        const float dashes[] = { 4.0f, 3.0f };
        g.setColour (MeterViewComponent::targetLineColour.withAlpha (0.3f));
        g.drawDashedLine ({ left, targetY, right, targetY }, dashes, 2, 1.0f, 0);

        g.setColour (referenceLineColour);
        horizontalLine (g, levelToY (referenceLevel), left, right);
        if (withScaleTexts)
        {
            g.setColour (referenceTextColour);
            drawLevelText (g, "-14", referenceLevel);
        }
    }

    /** "-25s" ... "-5s" and "0s" under the plot, each 5 seconds a sixth of its width. */
    void drawTimeLabels (juce::Graphics& g) const
    {
        g.setColour (MeterViewComponent::dimTextColour.withAlpha (0.5f));
        g.setFont (plainFont (9.0f));
        for (const int secondsAgo : { 5, 10, 15, 20, 25, 0 })
        {
            const auto text = secondsAgo == 0 ? juce::String ("0s") : "-" + juce::String (secondsAgo) + "s";
            const auto boxX = right - width * (float) secondsAgo / 30.0f - 15.0f;
            g.drawText (text, juce::Rectangle<float> (boxX, bottom, 30.0f, timeRowHeight), juce::Justification::centred, false);
        }
    }

    void drawLegend (juce::Graphics& g) const
    {
        g.setFont (boldFont (9.0f));
        const auto legendY = (int) (y + 2.0f);
        const std::pair<const char*, juce::Colour> legend[] = { { "M", momentaryColour },
                                                                { "S", shortTermColour },
                                                                { "I", integratedColour } };
        for (size_t i = 0; i < std::size (legend); ++i)
        {
            g.setColour (legend[i].second);
            g.drawText (legend[i].first, juce::Rectangle<int> ((int) (left + 4.0f + 14.0f * (float) i), legendY, 12, 10),
                        juce::Justification::centredLeft, true);
        }
    }

    const float x, y, labelWidth, width, timeRowHeight, height, left, right, bottom;
};

//==============================================================================
HistoryGraph::HistoryGraph()
    : ring ((size_t) capacity)
{
}

void HistoryGraph::record (Point point) noexcept
{
    ring[(size_t) writeIndex] = point;
    writeIndex = (writeIndex + 1) % capacity;
    ++count;
}

void HistoryGraph::clear() noexcept
{
    std::fill (ring.begin(), ring.end(), Point {});
    writeIndex = 0;
    count = 0;
}

HistoryGraph::Point HistoryGraph::getPoint (int slot) const noexcept
{
    return juce::isPositiveAndBelow (slot, capacity) ? ring[(size_t) slot] : Point {};
}

//==============================================================================
void HistoryGraph::paintBackground (juce::Graphics& g, juce::Rectangle<float> area)
{
    g.setColour (MeterViewComponent::meterBackgroundColour);
    g.fillRoundedRectangle (area, 3.0f);
}

void HistoryGraph::paint (juce::Graphics& g, juce::Rectangle<float> area, juce::Rectangle<float> plotArea) const
{
    paintScale (g, area, plotArea);
    paintCurves (g, area, plotArea);
}

void HistoryGraph::paintScale (juce::Graphics& g, juce::Rectangle<float> area, juce::Rectangle<float> plotArea) const
{
    paintBackground (g, area);

    const Plot plot (area, plotArea);
    if (plot.isUsable())
        plot.drawScale (g, targetLevel);
}

void HistoryGraph::paintCurves (juce::Graphics& g, juce::Rectangle<float> area, juce::Rectangle<float> plotArea) const
{
    const Plot plot (area, plotArea);
    if (! plot.isUsable() || count < 1)
        return;

    drawCurves (g, plot);

    if (plot.hasScaleTexts())
    {
        plot.drawTimeLabels (g);
        plot.drawLegend (g);
    }
}

void HistoryGraph::drawCurves (juce::Graphics& g, const Plot& plot) const
{
    const int shown = std::min (count, pointsShown);
    const int oldestSlot = (writeIndex - shown + capacity) % capacity;
    const auto step = plot.width / (float) pointsShown;

    std::array<ShortTermPoint, pointsShown> shortTerm;
    juce::Path momentaryPath, integratedPath;

    for (int i = 0; i < shown; ++i)
    {
        const auto& p = ring[(size_t) ((oldestSlot + i) % capacity)];
        const auto px = plot.left + (float) (pointsShown - shown + i) * step;

        if (i == 0)
        {
            momentaryPath.startNewSubPath (px, plot.levelToY (p.momentary));
            integratedPath.startNewSubPath (px, plot.levelToY (p.integrated));
        }
        else
        {
            momentaryPath.lineTo (px, plot.levelToY (p.momentary));
            integratedPath.lineTo (px, plot.levelToY (p.integrated));
        }

        shortTerm[(size_t) i] = { px, plot.levelToY (p.shortTerm), p.shortTerm };
    }

    if (count != 1)
        makeShortTermLayer (shortTerm.data(), shown, plot.levelToY (referenceLevel), plot.bottom).draw (g);

    g.setColour (momentaryColour);
    g.strokePath (momentaryPath, juce::PathStrokeType (2.0f));
    g.setColour (integratedColour);
    g.strokePath (integratedPath, juce::PathStrokeType (1.5f));
}
