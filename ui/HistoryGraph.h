#pragma once

#include "analysis/LoudnessAnalyzer.h"

#include <juce_graphics/juce_graphics.h>

#include <vector>

/** A strip's loudness record and the scrolling graph drawn from it: momentary, short-term and
    integrated loudness of the last 30 seconds on a fixed -48..0 scale, with the target level
    (-23 unless the strip has a target of its own) and the -14 reference marked and the short-term curve red where it is above the reference.

    The record is a ring of samples, allocated once; the graph shows the newest
    pointsShown of them, right-aligned. Message thread only.
*/
class HistoryGraph
{
public:
    static constexpr auto noValue = (float) LoudnessAnalyzer::noValue;

    /** One sample, as the analyzer gave it (no-value marks included). */
    struct Point
    {
        float momentary  = noValue;
        float shortTerm  = noValue;
        float integrated = noValue;
    };

    static constexpr int capacity = 3600;       // 6 minutes at 10 samples a second
    static constexpr int pointsShown = 300;     // the graph's 30 seconds
    static constexpr float bottomLevel = -48.0f;
    static constexpr float defaultTargetLevel = -23.0f;   // EBU R128's, for a strip without a target

    HistoryGraph();

    /** Appends a sample, overwriting the oldest once the ring is full. */
    void record (Point point) noexcept;

    /** Forgets every sample. */
    void clear() noexcept;

    /** Where the target line is drawn, LUFS. */
    void setTargetLevel (float lufs) noexcept    { targetLevel = lufs; }
    float getTargetLevel() const noexcept        { return targetLevel; }

    /** Samples recorded since construction or the last clear (not capped at the capacity). */
    int getCount() const noexcept          { return count; }
    /** The slot the next sample goes to. */
    int getWriteIndex() const noexcept     { return writeIndex; }
    /** The sample in a slot of the ring; a blank point for a slot outside it. */
    Point getPoint (int slot) const noexcept;

    /** The graph in an area: its well, scale and marks, then the curves, in the plot, when there
        are samples (StripLayout::historyPlotIn places the plot). Where the plot leaves the area's
        left and bottom to them, the level texts, the time texts and the legend; a plot that takes
        the whole area (compact strips) has none. */
    void paint (juce::Graphics& g, juce::Rectangle<float> area, juce::Rectangle<float> plot) const;

    /** paint in two steps: the well, scale and marks, which change only with the area and the
        target level, then what the samples draw over them (nothing without samples). */
    void paintScale (juce::Graphics& g, juce::Rectangle<float> area, juce::Rectangle<float> plot) const;
    void paintCurves (juce::Graphics& g, juce::Rectangle<float> area, juce::Rectangle<float> plot) const;

    /** Only the well, as for a strip without a source. */
    static void paintBackground (juce::Graphics& g, juce::Rectangle<float> area);

private:
    struct Plot;

    void drawCurves (juce::Graphics& g, const Plot& plot) const;

    std::vector<Point> ring;
    int writeIndex = 0;
    int count = 0;
    float targetLevel = defaultTargetLevel;

    JUCE_LEAK_DETECTOR (HistoryGraph)
};
