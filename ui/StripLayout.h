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

    bool compact = false;

    juce::Rectangle<float> bounds, panel;
    juce::Rectangle<float> header;            // the name row
    juce::Rectangle<float> nameText;          // where the source name is drawn
    juce::Rectangle<float> healthMark;        // reserved at the header's right end

    /** Everything under the control row: bars, readouts and history. */
    juce::Rectangle<float> content;

    juce::Rectangle<int> sourceTypeCombo, deviceCombo, urlEditor, connectButton, channelConfigLabel, sampleRateLabel;

    /** The full layout's channel column, as the stereo meter draws it; empty in the compact one. */
    juce::Rectangle<float> channelColumn;
    int numChannelBars = 2;
    std::array<ChannelBar, maxChannelBars> channelBars;

    /** The full layout's areas handed to the loudness bar drawing (bar, label row and gap). */
    juce::Rectangle<float> momentaryArea, shortTermArea;
    juce::Rectangle<float> momentaryBar, shortTermBar, momentaryLabel, shortTermLabel;

    /** In the order of Reading; each text box is as high as its font. */
    std::array<Readout, numReadouts> readouts;

    /** The history graph; empty when there is no room. The compact graph has no scale texts. */
    juce::Rectangle<float> history;
};
