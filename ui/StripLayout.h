#pragma once

#include "analysis/ChannelLayout.h"
#include "analysis/ReadingTable.h"

#include <juce_graphics/juce_graphics.h>

#include <array>

/** Where a meter strip puts every control, bar, text and graph, for one size and mode.

    Two layouts: the full one (name header, control row, channel bars, M and S bars with
    scales, seven readout rows of 16 px values, history) while it is legible at the size,
    and a compact one below that, in which every text shown is at least minTextHeight high
    and no text box overlaps another. The compact layout keeps the readings by importance
    (M, S, I, LRA, TP, then the two maxima) and gives the history whatever room is left.

    A pure function of its arguments: paint, resized and the tests all read the same
    rectangles. Message thread only (text widths are measured with the default typeface).
*/
struct StripLayout
{
    struct Options
    {
        bool isStream = false;
        int numChannels = 2;     // channels of the source; one peak bar each when more than two
    };

    /** The seven readouts, by where they are listed; ReadingTable places them. */
    enum class Reading
    {
        momentary     = ReadingTable::rowOf (&LoudnessReadings::momentaryLufs).stripRow,
        maxMomentary  = ReadingTable::rowOf (&LoudnessReadings::maxMomentaryLufs).stripRow,
        shortTerm     = ReadingTable::rowOf (&LoudnessReadings::shortTermLufs).stripRow,
        maxShortTerm  = ReadingTable::rowOf (&LoudnessReadings::maxShortTermLufs).stripRow,
        integrated    = ReadingTable::rowOf (&LoudnessReadings::integratedLufs).stripRow,
        loudnessRange = ReadingTable::rowOf (&LoudnessReadings::loudnessRange).stripRow,
        truePeak      = ReadingTable::rowOf (&LoudnessReadings::truePeakDb).stripRow
    };

    struct Readout
    {
        bool shown = false;
        juce::Rectangle<float> row;                // the whole row (full layout) or cell (compact)
        juce::Rectangle<float> label, value, unit; // where each text's glyphs go; unit empty when left out
    };

    /** Slack around a readout's text boxes as they are drawn: the compact layout's boxes are
        drawn a pixel wider on each side, the full layout's flush. */
    float readoutSlack() const noexcept    { return compact ? 1.0f : 0.0f; }

    struct ChannelBar
    {
        juce::Rectangle<float> bar;     // the well
        juce::Rectangle<float> label;   // the channel name's text box
    };

    static constexpr int numReadouts = ReadingTable::stripReadoutCount;
    static constexpr int maxChannelBars = ChannelLayout::maxChannels;
    static constexpr float minTextHeight = 10.0f;

    /** The layout of a strip of this size. */
    static StripLayout compute (int width, int height, const Options& options);

    /** A readout's label ("M", "M Pk", ... "TP") and unit ("LUFS", "LU", "dBTP"). */
    static const char* readoutLabel (Reading reading) noexcept;
    static const char* readoutUnit (Reading reading) noexcept;

    /** Name of channel i (0-based) when a source has numChannels channels, as ChannelLayout
        names it; mono is shown as a stereo pair. */
    static const char* channelName (int channel, int numChannels) noexcept;

    /** Bars shown for a source: two for mono and stereo, one per channel above that (at most eight). */
    static int channelBarCount (int numChannels) noexcept;

    /** Where a history graph of this area draws its curves: right of its level texts and above
        its time texts when it has them, else the whole area. */
    static juce::Rectangle<float> historyPlotIn (juce::Rectangle<float> graph, bool withScaleTexts) noexcept;

    bool compact = false;

    juce::Rectangle<float> bounds, panel;
    juce::Rectangle<float> header;            // the name row
    juce::Rectangle<float> nameText;          // where the source name is drawn
    juce::Rectangle<float> healthMark;        // reserved at the header's right end
    juce::Rectangle<int> targetChoice;        // the target's choice, between the name and the mark

    /** Everything under the control row: bars, readouts and history. */
    juce::Rectangle<float> content;

    /** The source picker and its controls; the device box spans the URL editor and "GO". */
    juce::Rectangle<int> sourcePicker, sourceTypeCombo, deviceCombo, urlEditor, connectButton;
    juce::Rectangle<int> channelConfigLabel, sampleRateLabel;

    int numChannelBars = 2;
    std::array<ChannelBar, maxChannelBars> channelBars;

    /** The full layout's scale texts, one per level at its row: between the two bars of a stereo
        pair, and at the right edge inside each loudness bar. Empty where no scale is drawn. */
    juce::Rectangle<float> channelScale, momentaryScale, shortTermScale;

    juce::Rectangle<float> momentaryBar, shortTermBar, momentaryLabel, shortTermLabel;

    /** In the order of Reading; each text box is as high as its font. */
    std::array<Readout, numReadouts> readouts;

    /** The history graph and its curves' plot; empty when there is no room. The compact graph
        has no scale texts: its plot is the whole graph. */
    juce::Rectangle<float> history, historyPlot;
};
