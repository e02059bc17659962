#include "StripLayout.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <tuple>

namespace
{
    using Reading = StripLayout::Reading;

    constexpr float fullHeaderHeight = 22.0f;
    constexpr float fullControlRowHeight = 30.0f;
    constexpr float fullReadoutColumnWidth = 160.0f;
    constexpr float fullHealthMarkWidth = 90.0f;
    constexpr float fullValueHeight = 16.0f;

    // Below these the full layout's device box is a sliver and its URL editor too short to read.
    constexpr int minDeviceBoxWidth = 60;
    constexpr int minUrlEditorWidth = 40;

    constexpr float compactHeaderHeight = 16.0f;
    constexpr int compactControlRowHeight = 22;
    constexpr int compactSourceTypeWidth = 80;
    constexpr int compactConnectWidth = 30;
    constexpr float compactHealthMarkWidth = 60.0f;
    constexpr float compactLabelHeight = 10.0f;
    constexpr float compactValueHeight = 12.0f;
    constexpr float compactRowHeight = 14.0f;
    constexpr float compactLabelRowHeight = 12.0f;
    constexpr float compactCellGap = 6.0f;
    constexpr float minCompactHistoryWidth = 64.0f;
    constexpr float minCompactHistoryHeight = 36.0f;

    struct ReadoutText { const char* label; const char* unit; };

    // In the order of StripLayout::Reading.
    constexpr auto readoutTexts = []
    {
        std::array<ReadoutText, StripLayout::numReadouts> texts {};
        for (const auto& row : ReadingTable::rows)
            if (row.stripLabel != nullptr)
                texts[(size_t) row.stripRow] = { row.stripLabel, row.unit };
        return texts;
    }();

    // What a compact strip keeps first when it cannot show all seven: the table's order.
    constexpr auto compactPriority = []
    {
        std::array<Reading, StripLayout::numReadouts> order {};
        size_t next = 0;
        for (const auto& row : ReadingTable::rows)
            if (row.stripLabel != nullptr)
                order[next++] = (Reading) row.stripRow;
        return order;
    }();

    // The widest value text a readout shows: ±two digits and one decimal ("-inf" is narrower).
    constexpr const char* widestValueText = "-88.8";

    float textWidth (const juce::String& text, float height, bool bold)
    {
        return std::ceil (juce::Font (height, bold ? juce::Font::bold : juce::Font::plain).getStringWidthFloat (text));
    }

    /** Widths of the texts the layouts place, measured once with the default typeface. */
    struct TextWidths
    {
        TextWidths()
        {
            for (size_t i = 0; i < std::size (readoutTexts); ++i)
            {
                fullLabel[i] = textWidth (readoutTexts[i].label, 11.0f, true);
                compactLabel[i] = textWidth (readoutTexts[i].label, compactLabelHeight, true);
                unit[i] = textWidth (readoutTexts[i].unit, 10.0f, false);
                widestUnit = std::max (widestUnit, unit[i]);
            }

            fullValue = textWidth (widestValueText, fullValueHeight, true);
            compactValue = textWidth (widestValueText, compactValueHeight, true);
            barLabel = std::max (textWidth ("M", 12.0f, true), textWidth ("S", 12.0f, true));
            compactBarLabel = std::max (textWidth ("M", compactLabelHeight, true), textWidth ("S", compactLabelHeight, true));

            for (int count = 1; count <= StripLayout::maxChannelBars; ++count)
                for (int c = 0; c < count; ++c)
                    channelLabel[(size_t) count - 1][(size_t) c] = textWidth (StripLayout::channelName (c, count), 10.0f, true);
        }

        std::array<float, StripLayout::numReadouts> fullLabel {}, compactLabel {}, unit {};
        float widestUnit = 0.0f;
        float fullValue = 0.0f, compactValue = 0.0f, barLabel = 0.0f, compactBarLabel = 0.0f;
        std::array<std::array<float, StripLayout::maxChannelBars>, StripLayout::maxChannelBars> channelLabel {};
    };

    const TextWidths& widths()
    {
        static const TextWidths w;
        return w;
    }

    /** A text box of a given glyph width and height, centred horizontally on x, at the top y. */
    juce::Rectangle<float> centredBox (float centreX, float top, float width, float height)
    {
        return { centreX - width / 2.0f, top, width, height };
    }

    /** The text box of a text drawn centred-top in a rectangle. */
    juce::Rectangle<float> centredTopBox (juce::Rectangle<float> area, float width, float height)
    {
        width = std::min (width, area.getWidth());
        return centredBox (area.getCentreX(), area.getY(), width, std::min (height, area.getHeight()));
    }

    /** A box of a given height centred vertically in a row. */
    juce::Rectangle<float> verticallyCentred (float x, juce::Rectangle<float> row, float width, float height)
    {
        return { x, row.getCentreY() - height / 2.0f, width, height };
    }

    //==============================================================================
    struct ControlRow
    {
        juce::Rectangle<int> sourceType, device, urlEditor, connect, channelConfig, sampleRate;
    };

    ControlRow fullControls (int width, int height)
    {
        ControlRow c;
        auto area = juce::Rectangle<int> (width, height).reduced (4);
        area.removeFromTop ((int) fullHeaderHeight);

        auto row = area.removeFromTop (28).reduced (6, 2);
        c.sourceType = row.removeFromLeft (80);
        row.removeFromLeft (4);
        c.sampleRate = row.removeFromRight (50);
        c.channelConfig = row.removeFromRight (50);
        row.removeFromRight (2);

        c.device = row;
        c.connect = row.removeFromRight (36);
        row.removeFromRight (2);
        c.urlEditor = row;
        return c;
    }

    ControlRow compactControls (juce::Rectangle<int> row, bool isStream)
    {
        ControlRow c;
        c.sourceType = row.removeFromLeft (compactSourceTypeWidth);
        row.removeFromLeft (3);

        // The channel and rate labels only where the device box (or URL editor and "GO") keeps a usable width.
        const int boxNeeds = isStream ? minUrlEditorWidth + 2 + compactConnectWidth : minDeviceBoxWidth;
        if (row.getWidth() >= boxNeeds + 2 + 50 + 50)
        {
            c.sampleRate = row.removeFromRight (50);
            c.channelConfig = row.removeFromRight (50);
            row.removeFromRight (2);
        }

        c.device = row;
        c.connect = row.removeFromRight (compactConnectWidth);
        row.removeFromRight (2);
        c.urlEditor = row;
        return c;
    }

    void applyControls (StripLayout& layout, const ControlRow& c)
    {
        layout.sourcePicker = c.sourceType.getUnion (c.device);
        layout.sourceTypeCombo = c.sourceType;
        layout.deviceCombo = c.device;
        layout.urlEditor = c.urlEditor;
        layout.connectButton = c.connect;
        layout.channelConfigLabel = c.channelConfig;
        layout.sampleRateLabel = c.sampleRate;
    }

    //==============================================================================
    /** The stereo meter's two bars and labels, as its drawing places them. */
    void placeStereoBars (StripLayout& layout, juce::Rectangle<float> area)
    {
        auto inner = area.reduced (3.0f, 0.0f);
        const auto w = inner.getWidth();
        const auto labelRow = inner.removeFromBottom (18.0f);
        inner.removeFromBottom (2.0f);

        const auto barWidth = std::max (0.0f, 0.35f * w);
        const auto& labels = widths().channelLabel[1];

        layout.channelBars[0].bar = { inner.getX(), inner.getY(), barWidth, inner.getHeight() };
        layout.channelBars[1].bar = { inner.getX() + 0.65f * w, inner.getY(), barWidth, inner.getHeight() };
        layout.channelBars[0].label = centredTopBox (labelRow.withWidth (w / 2.0f), labels[0], 10.0f);
        layout.channelBars[1].label = centredTopBox ({ labelRow.getX() + w / 2.0f, labelRow.getY(), w - w / 2.0f, labelRow.getHeight() },
                                                     labels[1], 10.0f);
        layout.channelScale = { layout.channelBars[0].bar.getRight(), inner.getY(), 0.3f * w, inner.getHeight() };
    }

    constexpr int maxChannelLabelRows = 3;

    /** Label rows that labels need under bars at this pitch: one, or up to three staggered. */
    int labelRowsFor (float pitch, float widestLabel)
    {
        int rows = 1;
        while (widestLabel + 2.0f > pitch * (float) rows && rows < maxChannelLabelRows)
            ++rows;
        return rows;
    }

    float widestChannelLabel (int bars)
    {
        const auto& labels = widths().channelLabel[(size_t) bars - 1];
        return *std::max_element (labels.begin(), labels.begin() + bars);
    }

    /** One bar per channel, evenly pitched, labels under them (staggered when they would touch). */
    void placeChannelBars (StripLayout& layout, juce::Rectangle<float> area, float pitch, float barWidth, float labelRowHeight)
    {
        const int bars = layout.numChannelBars;
        const auto widest = widestChannelLabel (bars);
        const int labelRows = labelRowsFor (pitch, widest);
        const auto& labels = widths().channelLabel[(size_t) bars - 1];

        auto labelArea = area.removeFromBottom (labelRowHeight * (float) labelRows);
        area.removeFromBottom (2.0f);

        for (int i = 0; i < bars; ++i)
        {
            const auto x = area.getX() + pitch * (float) i;
            const auto centre = x + barWidth / 2.0f;
            const auto rowTop = labelArea.getY() + labelRowHeight * (float) (i % labelRows);
            layout.channelBars[(size_t) i] = { { x, area.getY(), barWidth, area.getHeight() },
                                               centredBox (centre, rowTop, labels[(size_t) i], std::min (10.0f, labelRowHeight)) };
        }
    }

    //==============================================================================
    void placeFullReadouts (StripLayout& layout, juce::Rectangle<float> column)
    {
        auto rows = column.reduced (4.0f, 4.0f);
        const auto rowHeight = rows.getHeight() / (float) StripLayout::numReadouts;
        const auto& w = widths();

        for (size_t i = 0; i < std::size (readoutTexts); ++i)
        {
            const auto row = rows.removeFromTop (rowHeight);
            const auto labelWidth = std::min (row.getWidth(), 28.0f);
            const auto valueRight = row.getX() + labelWidth + (row.getWidth() - labelWidth) / 2.0f - 8.0f;

            auto& r = layout.readouts[i];
            r.shown = true;
            r.row = row;
            r.label = verticallyCentred (row.getX() + labelWidth - w.fullLabel[i], row, w.fullLabel[i], 11.0f);
            r.value = verticallyCentred (valueRight - w.fullValue, row, w.fullValue, fullValueHeight);
            r.unit = verticallyCentred (valueRight + 3.0f, row, w.unit[i], 10.0f);
        }
    }

    /** How a layout cuts its header: the name on the left, the health mark at the right end. */
    struct HeaderShape
    {
        float height;
        float inset;            // of the name and the mark from the panel's sides
        float markWidth;        // at most, and at most markShare of the header's text width
        float markShare;
        float gap;              // between the name, the target's choice and the mark
        float targetWidth;      // at most, and at most targetShare of what the mark leaves
        float targetShare;
    };

    /** Fills the panel and the header's boxes; returns the panel below the header. */
    juce::Rectangle<float> layOutHeader (StripLayout& layout, int width, int height,
                                         const StripLayout::Options& options, const HeaderShape& shape)
    {
        layout.bounds = juce::Rectangle<int> (width, height).toFloat();
        layout.panel = layout.bounds.reduced (4.0f, 4.0f);
        layout.numChannelBars = StripLayout::channelBarCount (options.numChannels);

        auto inner = layout.panel;
        layout.header = inner.removeFromTop (shape.height);
        auto headerText = layout.header.reduced (shape.inset, 0.0f);
        layout.healthMark = headerText.removeFromRight (std::min (shape.markWidth, headerText.getWidth() * shape.markShare));
        headerText.removeFromRight (shape.gap);
        // The target's choice takes its share of what the name had, and stays clear of both.
        layout.targetChoice = headerText.removeFromRight (std::min (shape.targetWidth, headerText.getWidth() * shape.targetShare))
                                        .reduced (0.0f, 1.0f).toNearestIntEdges();
        headerText.removeFromRight (shape.gap);
        layout.nameText = headerText;
        return inner;
    }

    StripLayout fullLayout (int width, int height, const StripLayout::Options& options)
    {
        StripLayout layout;
        auto inner = layOutHeader (layout, width, height, options, { fullHeaderHeight, 8.0f, fullHealthMarkWidth, 0.4f, 4.0f, 110.0f, 0.45f });

        applyControls (layout, fullControls (width, height));

        inner.removeFromTop (fullControlRowHeight + 2.0f);
        layout.content = inner;
        auto content = inner;

        if (layout.numChannelBars == 2)
        {
            placeStereoBars (layout, content.removeFromLeft (56.0f).reduced (4.0f, 4.0f));
        }
        else
        {
            const auto pitch = std::max (14.0f, widestChannelLabel (layout.numChannelBars) + 3.0f);
            const auto channelColumn = content.removeFromLeft (14.0f + pitch * (float) layout.numChannelBars);
            placeChannelBars (layout, channelColumn.reduced (7.0f, 4.0f), pitch, pitch - 4.0f, 18.0f);
        }

        const auto barColumn = content.removeFromLeft (content.getWidth() * 0.22f);
        const auto barWidth = std::max (0.0f, (barColumn.getWidth() - 18.0f) / 2.0f);
        auto barsArea = barColumn.reduced (6.0f, 4.0f);
        const auto momentaryArea = barsArea.removeFromLeft (barWidth);
        barsArea.removeFromLeft (6.0f);
        const auto shortTermArea = barsArea.removeFromLeft (barWidth);

        for (auto [area, bar, label, scale] : { std::tie (momentaryArea, layout.momentaryBar, layout.momentaryLabel, layout.momentaryScale),
                                                std::tie (shortTermArea, layout.shortTermBar, layout.shortTermLabel, layout.shortTermScale) })
        {
            label = centredTopBox (area.withTop (area.getBottom() - 18.0f), widths().barLabel, 12.0f);
            bar = area.withTrimmedBottom (20.0f);
            scale = { bar.getRight() - 18.0f, bar.getY(), 16.0f, bar.getHeight() };
        }

        placeFullReadouts (layout, content.removeFromLeft (fullReadoutColumnWidth));
        layout.history = content.reduced (4.0f, 4.0f);
        return layout;
    }

    /** The full layout is kept while its readouts, controls and columns all have their room. */
    bool isLegible (const StripLayout& layout, const StripLayout::Options& options)
    {
        const auto& firstRow = layout.readouts[0].row;
        const bool readoutsFit = firstRow.getHeight() >= fullValueHeight
                              && firstRow.getWidth() >= fullReadoutColumnWidth - 8.0f;
        const bool controlsFit = options.isStream ? layout.urlEditor.getWidth() >= minUrlEditorWidth
                                                  : layout.deviceCombo.getWidth() >= minDeviceBoxWidth;
        return readoutsFit && controlsFit;
    }

    //==============================================================================
    /** Which readouts a compact grid of this many columns and rows shows, in listed order, and the
        column each goes to (down the first column, then the next). */
    struct CompactGrid
    {
        int columns = 0, rows = 0, count = 0;
        std::array<int, StripLayout::numReadouts> columnOf {};    // -1: not shown
        std::array<float, 3> labelWidth {}, unitWidth {};

        CompactGrid (int numColumns, int rowsThatFit, int maxCount = StripLayout::numReadouts)
            : columns (numColumns), count (std::min (maxCount, numColumns * rowsThatFit))
        {
            columnOf.fill (-1);
            if (count == 0)
                return;

            rows = (count + columns - 1) / columns;

            bool shown[StripLayout::numReadouts] {};
            for (int i = 0; i < count; ++i)
                shown[(size_t) compactPriority[(size_t) i]] = true;

            const auto& w = widths();
            int slot = 0;
            for (size_t i = 0; i < (size_t) StripLayout::numReadouts; ++i)
            {
                if (! shown[i])
                    continue;

                const int column = slot++ / rows;
                columnOf[i] = column;
                labelWidth[(size_t) column] = std::max (labelWidth[(size_t) column], w.compactLabel[i]);
                unitWidth[(size_t) column] = std::max (unitWidth[(size_t) column], w.unit[i]);
            }
        }

        float cellWidth (int column, bool withUnits) const
        {
            return labelWidth[(size_t) column] + 3.0f + widths().compactValue
                 + (withUnits ? 3.0f + unitWidth[(size_t) column] : 0.0f);
        }

        float width (bool withUnits) const
        {
            float total = (float) (columns - 1) * compactCellGap;
            for (int c = 0; c < columns; ++c)
                total += cellWidth (c, withUnits);
            return total;
        }
    };

    /** The width a compact grid needs to show the five most important readouts in this height. */
    float minimumCompactReadoutWidth (float height)
    {
        constexpr int mostImportant = 5;
        const int rowsThatFit = (int) (height / compactRowHeight);
        if (rowsThatFit == 0)
            return 0.0f;

        const int columns = (mostImportant + rowsThatFit - 1) / rowsThatFit;
        return CompactGrid (columns, std::min (rowsThatFit, (mostImportant + columns - 1) / columns)).width (false);
    }

    /** Compact readouts: as many as fit (by importance) in a grid of cells with label, value and,
        where there is room, unit. Spread over the whole area unless the history wants the rest.
        Returns the width the grid takes. */
    float placeCompactReadouts (StripLayout& layout, juce::Rectangle<float> area, bool leaveRoomForHistory)
    {
        const int rowsThatFit = (int) (area.getHeight() / compactRowHeight);

        // The most readouts that fit, in as few columns as show them.
        std::optional<CompactGrid> chosen;
        for (int c = 1; c <= 3 && (! chosen || chosen->count < StripLayout::numReadouts); ++c)
        {
            for (int count = std::min (StripLayout::numReadouts, c * rowsThatFit); count > (chosen ? chosen->count : 0); --count)
            {
                CompactGrid grid (c, rowsThatFit, count);
                if (grid.width (false) <= area.getWidth())
                {
                    chosen = grid;
                    break;
                }
            }
        }

        if (! chosen)
            return 0.0f;

        const auto& grid = *chosen;
        const bool withUnits = grid.width (true) <= area.getWidth();
        const auto gridWidth = grid.width (withUnits);
        const auto extraPerColumn = leaveRoomForHistory ? 0.0f : (area.getWidth() - gridWidth) / (float) grid.columns;
        const auto rowHeight = std::min (area.getHeight() / (float) grid.rows, 2.0f * compactRowHeight);
        const auto& w = widths();

        std::array<float, 3> columnX {};
        for (int c = 1; c < grid.columns; ++c)
            columnX[(size_t) c] = columnX[(size_t) c - 1] + grid.cellWidth (c - 1, withUnits) + extraPerColumn + compactCellGap;

        int slot = 0;
        for (size_t i = 0; i < (size_t) StripLayout::numReadouts; ++i)
        {
            const int column = grid.columnOf[i];
            if (column < 0)
                continue;

            const int row = slot++ % grid.rows;
            const juce::Rectangle<float> box { area.getX() + columnX[(size_t) column], area.getY() + (float) row * rowHeight,
                                               grid.cellWidth (column, withUnits) + extraPerColumn, rowHeight };
            const auto valueX = box.getX() + grid.labelWidth[(size_t) column] + 3.0f;

            auto& r = layout.readouts[i];
            r.shown = true;
            r.row = box;
            r.label = verticallyCentred (valueX - 3.0f - w.compactLabel[i], box, w.compactLabel[i], compactLabelHeight);
            r.value = verticallyCentred (valueX, box, w.compactValue, compactValueHeight);
            if (withUnits)
                r.unit = verticallyCentred (r.value.getRight() + 3.0f, box, w.unit[i], 10.0f);
        }

        return gridWidth + extraPerColumn * (float) grid.columns;
    }

    StripLayout compactLayout (int width, int height, const StripLayout::Options& options)
    {
        StripLayout layout;
        layout.compact = true;
        auto inner = layOutHeader (layout, width, height, options, { compactHeaderHeight, 6.0f, compactHealthMarkWidth, 0.35f, 3.0f, 84.0f, 0.45f });

        const auto controlRow = inner.removeFromTop ((float) compactControlRowHeight).toNearestInt().reduced (2, 1);
        applyControls (layout, compactControls (controlRow, options.isStream));
        inner.removeFromTop (2.0f);
        layout.content = inner;

        auto content = inner.reduced (2.0f, 2.0f);
        const auto& w = widths();

        // Channel bars (6 px wells for a stereo pair, 5 px for more), their labels staggered over
        // as few rows as leave the most important readouts their room; then M and S, 8 px wells.
        // Left out together when the strip is too small for them.
        const int bars = layout.numChannelBars;
        const auto barWidth = bars == 2 ? 6.0f : 5.0f;
        const auto widestLabel = widestChannelLabel (bars);
        constexpr float loudnessBarsWidth = 19.0f, minBarHeight = 20.0f;
        const auto readoutsNeed = minimumCompactReadoutWidth (content.getHeight());

        // The outer labels may be wider than their bars: room for them on both sides.
        const auto& labelWidths = widths().channelLabel[(size_t) bars - 1];
        const auto leftOverhang = std::max (0.0f, (labelWidths[0] - barWidth) / 2.0f);
        const auto rightOverhang = std::max (0.0f, (labelWidths[(size_t) bars - 1] - barWidth) / 2.0f);

        const auto pitchFor = [&] (int labelRows) { return std::max (barWidth + 3.0f, (widestLabel + 2.0f) / (float) labelRows); };
        const auto channelWidthFor = [&] (int labelRows)
        {
            return leftOverhang + pitchFor (labelRows) * (float) (bars - 1) + barWidth + rightOverhang;
        };
        const auto barsWidthFor = [&] (int labelRows) { return channelWidthFor (labelRows) + 3.0f + loudnessBarsWidth + 4.0f; };

        // More label rows make narrower bars but shorter ones: never below their minimum height.
        const int rowsTheHeightAllows = (int) ((content.getHeight() - 2.0f - minBarHeight) / compactLabelRowHeight);
        int labelRows = 1;
        while (labelRows < std::min (maxChannelLabelRows, rowsTheHeightAllows)
                && content.getWidth() - barsWidthFor (labelRows) < readoutsNeed)
            ++labelRows;

        const auto pitch = pitchFor (labelRows);
        labelRows = labelRowsFor (pitch, widestLabel);
        const auto labelBand = compactLabelRowHeight * (float) labelRows;

        if (content.getWidth() >= barsWidthFor (labelRows) && content.getHeight() >= labelBand + 2.0f + minBarHeight)
        {
            placeChannelBars (layout, content.removeFromLeft (channelWidthFor (labelRows)).withTrimmedLeft (leftOverhang),
                              pitch, barWidth, compactLabelRowHeight);
            content.removeFromLeft (3.0f);

            auto loudnessBars = content.removeFromLeft (loudnessBarsWidth);
            const auto labelTop = loudnessBars.getBottom() - labelBand;
            const auto wells = loudnessBars.withTrimmedBottom (labelBand + 2.0f);
            layout.momentaryBar = wells.withWidth (8.0f);
            layout.shortTermBar = wells.withTrimmedLeft (11.0f);
            layout.momentaryLabel = centredBox (layout.momentaryBar.getCentreX(), labelTop, w.compactBarLabel, compactLabelHeight);
            layout.shortTermLabel = centredBox (layout.shortTermBar.getCentreX(), labelTop, w.compactBarLabel, compactLabelHeight);
            content.removeFromLeft (4.0f);
        }

        // Readouts first; the history takes what is left when that is enough to read a curve.
        const bool historyFits = content.getHeight() >= minCompactHistoryHeight;
        auto readoutArea = content;
        const auto gridWidth = placeCompactReadouts (layout, readoutArea, historyFits);
        auto rest = content.withTrimmedLeft (gridWidth + 6.0f);

        if (historyFits && rest.getWidth() >= minCompactHistoryWidth)
        {
            layout.history = rest;
        }
        else if (historyFits)
        {
            // No room for a graph: the readouts spread over the whole area instead.
            layout.readouts = {};
            placeCompactReadouts (layout, readoutArea, false);
        }
        return layout;
    }
}

//==============================================================================
const char* StripLayout::readoutLabel (Reading reading) noexcept
{
    return readoutTexts[(size_t) reading].label;
}

const char* StripLayout::readoutUnit (Reading reading) noexcept
{
    return readoutTexts[(size_t) reading].unit;
}

const char* StripLayout::channelName (int channel, int numChannels) noexcept
{
    const auto channels = ChannelLayout::channelsFor (std::max (numChannels, 2));
    return juce::isPositiveAndBelow (channel, (int) channels.size()) ? channels[(size_t) channel].name : "";
}

int StripLayout::channelBarCount (int numChannels) noexcept
{
    return numChannels > 2 ? std::min (numChannels, maxChannelBars) : 2;
}

StripLayout StripLayout::compute (int width, int height, const Options& options)
{
    width = std::max (0, width);
    height = std::max (0, height);

    auto layout = fullLayout (width, height, options);
    if (! isLegible (layout, options))
        layout = compactLayout (width, height, options);

    layout.historyPlot = historyPlotIn (layout.history, ! layout.compact);
    return layout;
}

juce::Rectangle<float> StripLayout::historyPlotIn (juce::Rectangle<float> graph, bool withScaleTexts) noexcept
{
    if (! withScaleTexts)
        return graph;

    // A column for the level texts at the left, a row for the time texts at the bottom.
    const auto labelWidth = std::min (graph.getWidth(), 28.0f);
    const auto timeRowHeight = std::min (graph.getHeight(), 14.0f);
    return { graph.getX() + labelWidth, graph.getY(), graph.getWidth() - labelWidth, graph.getHeight() - timeRowHeight };
}
