#include "MeterViewComponent.h"

#include "analysis/LoudnessAnalyzer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <tuple>

namespace
{
    // Colours of the loudness rule and the reference marks; the palette proper lives in the class.
    const juce::Colour redColour             { 0xffff4444 };
    const juce::Colour greenColour           { 0xff44dd44 };
    const juce::Colour darkGreenColour       { 0xff22aa66 };
    const juce::Colour referenceLineColour   { 0xaaff4444 };
    const juce::Colour referenceTickColour   { 0x66ff4444 };

    constexpr std::array<int, 7> channelScaleLevels { 0, -6, -14, -18, -27, -36, -54 };
    constexpr std::array<int, 10> barScaleLevels { 0, -3, -6, -9, -14, -18, -27, -36, -45, -54 };

    juce::Font plainFont (float height)  { return juce::Font (height, juce::Font::plain); }
    juce::Font boldFont (float height)   { return juce::Font (height, juce::Font::bold); }

    // Horizontal lines sit on the row that truncating y toward zero gives.
    void horizontalLine (juce::Graphics& g, float y, float left, float right)
    {
        g.drawHorizontalLine ((int) y, left, right);
    }

    bool movedBeyond (double cached, double fresh) noexcept
    {
        return std::abs (fresh - cached) > MeterViewComponent::changeThreshold;
    }

    template <size_t n>
    bool anyMovedBeyond (const std::array<double, n>& cached, const std::array<double, n>& fresh) noexcept
    {
        for (size_t i = 0; i < n; ++i)
            if (movedBeyond (cached[i], fresh[i]))
                return true;
        return false;
    }

    /** Whether a tick's readings moved enough to be worth a repaint; the maxima only follow the
        other readings, so they are not compared. */
    bool movedEnough (const MeterViewComponent::Readings& cached, const MeterViewComponent::Readings& fresh) noexcept
    {
        return movedBeyond (cached.momentaryLufs, fresh.momentaryLufs)
            || movedBeyond (cached.shortTermLufs, fresh.shortTermLufs)
            || movedBeyond (cached.integratedLufs, fresh.integratedLufs)
            || movedBeyond (cached.loudnessRange, fresh.loudnessRange)
            || movedBeyond (cached.truePeakDb, fresh.truePeakDb)
            || movedBeyond (cached.peakLeftDb, fresh.peakLeftDb)
            || movedBeyond (cached.peakRightDb, fresh.peakRightDb)
            || anyMovedBeyond (cached.channelPeakDb, fresh.channelPeakDb);
    }

    // How much of the panel's colour veils the readings of a source that is not delivering.
    constexpr float dimmedVeilAlpha = 0.6f;
    constexpr float healthDotGap = 4.0f;

    // In the order of StripLayout::Reading.
    std::array<double, StripLayout::numReadouts> readoutValues (const MeterViewComponent::Readings& r) noexcept
    {
        std::array<double, StripLayout::numReadouts> values {};
        for (const auto& row : ReadingTable::rows)
            if (row.stripLabel != nullptr)
                values[(size_t) row.stripRow] = r.*row.value;
        return values;
    }

    const char* readoutLabel (size_t i)  { return StripLayout::readoutLabel ((StripLayout::Reading) i); }
    const char* readoutUnit (size_t i)   { return StripLayout::readoutUnit ((StripLayout::Reading) i); }

    // The target choice's items: none, each preset in the table's order, the custom one.
    constexpr int noTargetItem = 1, firstPresetItem = 2, customItem = 1000;

    // Corner radii of the peak wells and of the loudness wells.
    constexpr float channelBarCorner = 2.0f;
    constexpr float loudnessBarCorner = 3.0f;
}

static_assert (StripLayout::maxChannelBars == LoudnessAnalyzer::maxPeakChannels);

MeterViewComponent::MeterViewComponent()
{
    picker.onSourceTypeChanged = [this] (bool stream)
    {
        // The kind decides the control row: laid out before anyone hears of it.
        resized();
        if (onSourceTypeChanged)
            onSourceTypeChanged (sourceIndex, stream);
    };
    picker.onDeviceChanged = [this] (const juce::String& name)
    {
        if (onDeviceChanged)
            onDeviceChanged (sourceIndex, name);
    };
    picker.onStreamUrlSubmitted = [this] (const juce::String& url)
    {
        if (! onStreamUrlChanged)
            return false;

        onStreamUrlChanged (sourceIndex, url);
        return true;
    };
    addAndMakeVisible (picker);

    channelConfigLabel.setComponentID (channelConfigId);
    channelConfigLabel.setColour (juce::Label::textColourId, channelConfigTextColour);
    channelConfigLabel.setFont (boldFont (10.0f));
    channelConfigLabel.setJustificationType (juce::Justification::centred);
    addAndMakeVisible (channelConfigLabel);

    sampleRateLabel.setComponentID (sampleRateId);
    sampleRateLabel.setColour (juce::Label::textColourId, dimTextColour);
    sampleRateLabel.setFont (plainFont (10.0f));
    sampleRateLabel.setJustificationType (juce::Justification::centred);
    addAndMakeVisible (sampleRateLabel);

    targetChoice.setComponentID (targetChoiceId);
    targetChoice.setTooltip ("What this source's programme is judged against");
    targetChoice.setColour (juce::ComboBox::backgroundColourId, controlBackgroundColour);
    targetChoice.setColour (juce::ComboBox::textColourId, controlTextColour);
    targetChoice.addItem ("No target", noTargetItem);
    for (size_t i = 0; i < LoudnessTargets::presetCount; ++i)
        targetChoice.addItem (LoudnessTargets::presets[i].title, firstPresetItem + (int) i);
    targetChoice.setSelectedId (noTargetItem, juce::dontSendNotification);
    targetChoice.onChange = [this] { targetChosen(); };
    addAndMakeVisible (targetChoice);

    startTimerHz (refreshRateHz);
}

MeterViewComponent::~MeterViewComponent()
{
    stopTimer();
    targetChoice.onChange = nullptr;
}

//==============================================================================
void MeterViewComponent::setTarget (const std::optional<LoudnessTarget>& newTarget)
{
    target = newTarget;
    history.setTargetLevel ((float) markedTargetLevel());

    auto item = noTargetItem;
    if (target.has_value())
    {
        for (size_t i = 0; i < LoudnessTargets::presetCount; ++i)
            if (target->id == LoudnessTargets::presets[i].id)
                item = firstPresetItem + (int) i;

        if (item == noTargetItem)
        {
            customTarget = target;
            if (targetChoice.indexOfItemId (customItem) < 0)
                targetChoice.addItem ("Custom " + target->id, customItem);
            else
                targetChoice.changeItemText (customItem, "Custom " + target->id);
            item = customItem;
        }
    }

    targetChoice.setSelectedId (item, juce::dontSendNotification);
    repaint();
}

void MeterViewComponent::targetChosen()
{
    const auto item = targetChoice.getSelectedId();
    if (item == customItem && customTarget.has_value())
        target = customTarget;
    else if (item >= firstPresetItem && item < firstPresetItem + (int) LoudnessTargets::presetCount)
        target = LoudnessTargets::fromPreset (LoudnessTargets::presets[(size_t) (item - firstPresetItem)]);
    else
        target.reset();

    history.setTargetLevel ((float) markedTargetLevel());
    repaint();
}

double MeterViewComponent::markedTargetLevel() const noexcept
{
    return target.has_value() ? target->targetLufs : targetLevel;
}

std::optional<TargetVerdict> MeterViewComponent::getVerdict() const noexcept
{
    if (! target.has_value())
        return std::nullopt;

    return TargetVerdict::judge (*target, analyzer != nullptr ? ProgrammeReadings::current (cachedReadings, analyzer->getBreaks())
                                                              : ProgrammeReadings::sinceReset (cachedReadings));
}

juce::Colour MeterViewComponent::getVerdictColour (TargetVerdict::Band band) noexcept
{
    switch (band)
    {
        case TargetVerdict::Band::within:  return withinColour;
        case TargetVerdict::Band::near:    return nearColour;
        case TargetVerdict::Band::beyond:  return beyondColour;
        case TargetVerdict::Band::pending: break;
    }
    return dimTextColour;
}

//==============================================================================
void MeterViewComponent::setAvailableDevices (const juce::StringArray& names)
{
    picker.setAvailableDevices (names);
}

void MeterViewComponent::setCurrentDevice (const juce::String& name)
{
    picker.setCurrentDevice (name);
}

void MeterViewComponent::setSourceType (bool stream)
{
    picker.setSourceType (stream);
}

void MeterViewComponent::setChannelConfig (const juce::String& text)
{
    channelConfigLabel.setText (text, juce::dontSendNotification);
}

void MeterViewComponent::setSampleRate (double rate)
{
    if (rate > 0.0)
    {
        currentSampleRate = rate;
        sampleRateLabel.setText (juce::String ((juce::int64) rate) + "Hz", juce::dontSendNotification);
    }
    else
    {
        sampleRateLabel.setText ("---", juce::dontSendNotification);
    }
}

void MeterViewComponent::setChannelCount (int numChannels)
{
    if (numChannels == channelCount)
        return;

    channelCount = numChannels;
    // The count can change the layout (one bar per channel), controls included.
    resized();
    repaint();
}

//==============================================================================
void MeterViewComponent::timerCallback()
{
    refreshFromAnalyzer();
}

void MeterViewComponent::refreshFromAnalyzer()
{
    // Only reads: a stream is measured by the sources layer's metering clock, a device on its audio thread.
    if (analyzer == nullptr)
        return;

    const auto fresh = analyzer->getReadings();
    const bool changed = movedEnough (cachedReadings, fresh);
    cachedReadings = fresh;

    bool sampled = false;
    if (historyTickCounter++ >= ticksPerHistorySample - 1)
    {
        historyTickCounter = 0;
        history.record ({ (float) fresh.momentaryLufs, (float) fresh.shortTermLufs, (float) fresh.integratedLufs });
        sampled = true;
    }

    if (! sampled && ! changed)
        return;

    // Every second qualifying tick: at most 15 repaints a second.
    if (repaintTickCounter++ >= 1)
    {
        repaintTickCounter = 0;
        repaint();
    }
}

void MeterViewComponent::setHealth (const SourceHealth& newHealth)
{
    if (newHealth == health)
        return;

    const bool dimmingChanges = dims (newHealth) != dims (health);
    health = newHealth;

    if (dimmingChanges)
        repaint();
    else
        repaint (getLayout().healthMark.getSmallestIntegerContainer());
}

void MeterViewComponent::resetLocalHistory()
{
    history.clear();
    historyTickCounter = 0;

    // The held values restart; the rest is overwritten from the analyzer on the next tick anyway.
    const Readings cleared;
    cachedReadings.maxMomentaryLufs = cleared.maxMomentaryLufs;
    cachedReadings.maxShortTermLufs = cleared.maxShortTermLufs;
    cachedReadings.peakLeftDb = cleared.peakLeftDb;
    cachedReadings.peakRightDb = cleared.peakRightDb;
    cachedReadings.channelPeakDb = cleared.channelPeakDb;
}

//==============================================================================
StripLayout MeterViewComponent::getLayout() const
{
    return StripLayout::compute (getWidth(), getHeight(), { picker.isStreamMode(), channelCount });
}

void MeterViewComponent::resized()
{
    const auto layout = getLayout();
    picker.layOut (layout);
    sampleRateLabel.setBounds (layout.sampleRateLabel);
    channelConfigLabel.setBounds (layout.channelConfigLabel);
    targetChoice.setBounds (layout.targetChoice);
}

//==============================================================================
float MeterViewComponent::lufsToNormalized (double lufs) noexcept
{
    if (lufs <= barBottomLevel)
        return 0.0f;

    if (lufs >= barTopLevel)
        return 1.0f;

    return (float) ((lufs - barBottomLevel) / (barTopLevel - barBottomLevel));
}

juce::Colour MeterViewComponent::getColorForLUFS (double lufs) noexcept
{
    if (lufs > referenceLevel)
        return redColour;

    if (lufs > -24.0)
        return greenColour;

    return darkGreenColour;
}

void MeterViewComponent::paint (juce::Graphics& g)
{
    const auto layout = getLayout();

    g.setColour (stripBackgroundColour);
    g.fillRoundedRectangle (layout.bounds, 6.0f);
    g.setColour (panelColour);
    g.fillRoundedRectangle (layout.panel, 4.0f);

    g.setColour (brightTextColour);
    g.setFont (boldFont (layout.compact ? 12.0f : 13.0f));
    g.drawText (sourceName, layout.nameText, juce::Justification::centredLeft, true);

    drawContent (g, layout);

    if (dims (health))
        dimContent (g, layout);

    drawHealthMark (g, layout);
}

void MeterViewComponent::drawContent (juce::Graphics& g, const StripLayout& layout) const
{
    drawChannelBars (g, layout);

    // The stereo pair's texts between its bars, ticked on both inner edges; a loudness bar's at
    // its right, ticked at its left.
    const auto& [left, right] = std::tie (layout.channelBars[0].bar, layout.channelBars[1].bar);
    drawScale (g, { left, layout.channelScale, channelScaleLevels, 7.0f, juce::Justification::centred,
                    { { { left.getRight() - 3.0f, left.getRight() }, { right.getX(), right.getX() + 3.0f } } } });

    for (const auto& [bar, label, texts, value, name] : { std::tuple { layout.momentaryBar, layout.momentaryLabel, layout.momentaryScale,
                                                                       cachedReadings.momentaryLufs, "M" },
                                                          std::tuple { layout.shortTermBar, layout.shortTermLabel, layout.shortTermScale,
                                                                       cachedReadings.shortTermLufs, "S" } })
    {
        drawLoudnessBar (g, bar, label, value, name);
        drawScale (g, { bar, texts, barScaleLevels, 8.0f, juce::Justification::centredRight, { { { bar.getX(), bar.getX() + 4.0f } } } });
    }

    const auto values = readoutValues (cachedReadings);
    const auto verdict = getVerdict();
    for (size_t i = 0; i < values.size(); ++i)
        if (layout.readouts[i].shown)
            drawReadout (g, layout.readouts[i], layout.readoutSlack(), readoutLabel (i), readoutText (i, values[i], verdict));

    if (! layout.history.isEmpty())
        drawHistory (g, layout);
}

void MeterViewComponent::dimContent (juce::Graphics& g, const StripLayout& layout)
{
    // One veil of the panel's colour over everything that shows a reading. The content spans
    // the panel's width down to its bottom, so its lower corners round as the panel's do.
    const auto& c = layout.content;
    juce::Path veil;
    veil.addRoundedRectangle (c.getX(), c.getY(), c.getWidth(), c.getHeight(), 4.0f, 4.0f, false, false, true, true);

    g.setColour (panelColour.withAlpha (dimmedVeilAlpha));
    g.fillPath (veil);
}

void MeterViewComponent::drawHealthMark (juce::Graphics& g, const StripLayout& layout) const
{
    auto box = layout.healthMark;
    const auto dotSize = layout.compact ? 6.0f : 7.0f;
    if (! showsMark (health) || box.getWidth() < dotSize)
        return;

    const auto font = plainFont (layout.compact ? StripLayout::minTextHeight : 11.0f);
    const auto text = health.getDisplayText();

    // The text keeps its natural width, right-aligned, the dot just before it; a text too long
    // for the box takes all of it and is shortened with an ellipsis.
    const auto room = std::max (0.0f, box.getWidth() - dotSize - healthDotGap);
    const auto textWidth = std::ceil (font.getStringWidthFloat (text));
    auto textBox = box.removeFromRight (std::min (room, textWidth));
    box.removeFromRight (healthDotGap);

    g.setColour (juce::Colour (health.getColourArgb()));
    g.fillEllipse (juce::Rectangle<float> (dotSize, dotSize).withCentre ({ box.getRight() - dotSize / 2.0f, box.getCentreY() }));
    g.setFont (font);

    if (textWidth > room && health.state == HealthState::Reconnecting && health.reconnectAttempt > 0)
    {
        // The attempt number is what changes: it stays whole and the word gives way.
        const auto attempt = text.fromLastOccurrenceOf (" ", true, false);
        g.drawText (attempt, textBox.removeFromRight (std::min (textBox.getWidth(), std::ceil (font.getStringWidthFloat (attempt)))),
                    juce::Justification::centredRight, false);
        g.drawText (text.upToLastOccurrenceOf (" ", false, false), textBox, juce::Justification::centredRight, true);
        return;
    }

    g.drawText (text, textBox, juce::Justification::centredRight, true);
}

double MeterViewComponent::channelPeak (int bar) const noexcept
{
    if (channelCount <= 2)
        return bar == 0 ? cachedReadings.peakLeftDb : cachedReadings.peakRightDb;

    return cachedReadings.channelPeakDb[(size_t) bar];
}

void MeterViewComponent::drawChannelBars (juce::Graphics& g, const StripLayout& layout) const
{
    g.setFont (boldFont (10.0f));

    for (int i = 0; i < layout.numChannelBars; ++i)
    {
        const auto& [bar, labelBox] = layout.channelBars[(size_t) i];
        if (bar.isEmpty())
            continue;

        g.setColour (meterBackgroundColour);
        g.fillRoundedRectangle (bar, channelBarCorner);
        fillBar (g, bar, channelPeak (i), channelBarCorner);

        g.setColour (dimTextColour);
        g.drawText (StripLayout::channelName (i, channelCount), labelBox.expanded (2.0f, 0.0f),
                    juce::Justification::centredTop, false);
    }
}

void MeterViewComponent::drawLoudnessBar (juce::Graphics& g, juce::Rectangle<float> bar, juce::Rectangle<float> labelBox,
                                          double value, const juce::String& label) const
{
    if (bar.isEmpty())
        return;

    g.setColour (meterBackgroundColour);
    g.fillRoundedRectangle (bar, loudnessBarCorner);
    fillBar (g, bar, value, loudnessBarCorner);

    g.setColour (targetLineColour.withAlpha (0.6f));
    horizontalLine (g, bar.getBottom() - bar.getHeight() * lufsToNormalized (markedTargetLevel()), bar.getX(), bar.getRight());

    g.setColour (dimTextColour);
    g.setFont (boldFont (labelBox.getHeight()));
    g.drawText (label, labelBox.expanded (2.0f, 0.0f), juce::Justification::centredTop, false);
}

MeterViewComponent::ReadoutText MeterViewComponent::readoutText (size_t readout, double value,
                                                                 const std::optional<TargetVerdict>& judged) const
{
    const auto plain = [&] { return value <= -69.0 ? juce::String ("-inf") : juce::String (value, 1); };
    if (! judged.has_value())
        return { plain(), getColorForLUFS (value), readoutUnit (readout) };

    const auto& verdict = *judged;
    switch ((StripLayout::Reading) readout)
    {
        case StripLayout::Reading::integrated:
            // The programme against its target: how far off, in the verdict's colour.
            if (! verdict.deviationLu.has_value())
                return { "---", dimTextColour, "LU" };
            return { (*verdict.deviationLu >= 0.0 ? "+" : "") + juce::String (*verdict.deviationLu, 1),
                     getVerdictColour (verdict.band), "LU" };

        case StripLayout::Reading::truePeak:
            return { plain(), verdict.truePeakOver ? beyondColour : withinColour, readoutUnit (readout) };

        case StripLayout::Reading::maxShortTerm:
            if (verdict.shortTermOver)
                return { plain(), beyondColour, readoutUnit (readout) };
            break;

        case StripLayout::Reading::momentary:
        case StripLayout::Reading::maxMomentary:
        case StripLayout::Reading::shortTerm:
        case StripLayout::Reading::loudnessRange:
            break;
    }
    return { plain(), getColorForLUFS (value), readoutUnit (readout) };
}

void MeterViewComponent::drawReadout (juce::Graphics& g, const StripLayout::Readout& boxes, float slackWidth,
                                      const juce::String& label, const ReadoutText& text) const
{
    // Boxes are as tall as their fonts; the text gets a pixel of slack in height so it is never clipped.
    const auto slack = [slackWidth] (juce::Rectangle<float> r) { return r.expanded (slackWidth, 1.0f); };

    g.setColour (dimTextColour);
    g.setFont (boldFont (boxes.label.getHeight()));
    g.drawText (label, slack (boxes.label), juce::Justification::centredRight, false);

    g.setColour (text.colour);
    g.setFont (boldFont (boxes.value.getHeight()));
    g.drawText (text.value, slack (boxes.value), juce::Justification::centredRight, false);

    if (! boxes.unit.isEmpty())
    {
        g.setColour (dimTextColour);
        g.setFont (plainFont (boxes.unit.getHeight()));
        g.drawText (text.unit, slack (boxes.unit), juce::Justification::centredLeft, false);
    }
}

void MeterViewComponent::fillBar (juce::Graphics& g, juce::Rectangle<float> bar, double value,
                                  float gradientCornerSize) const
{
    const auto bottom = bar.getBottom();
    const auto height = bar.getHeight();
    const auto fillHeight = height * lufsToNormalized (value);
    const auto referenceRow = bottom - height * lufsToNormalized (referenceLevel);

    if (fillHeight > 0.5f)
    {
        const auto top = bottom - fillHeight;

        if (value <= referenceLevel)
        {
            g.setGradientFill (juce::ColourGradient (greenColour, bar.getX(), top,
                                                     darkGreenColour, bar.getX(), bottom, false));
            g.fillRoundedRectangle (bar.getX(), top, bar.getWidth(), fillHeight, gradientCornerSize);
        }
        else if (bar.getWidth() > 0.0f)
        {
            if (bottom - referenceRow > 0.0f)
            {
                g.setColour (greenColour);
                g.fillRoundedRectangle (bar.getX(), referenceRow, bar.getWidth(), bottom - referenceRow, 2.0f);
            }

            const auto redTop = std::min (top, referenceRow);
            if (referenceRow - redTop > 0.0f)
            {
                g.setColour (redColour);
                g.fillRoundedRectangle (bar.getX(), redTop, bar.getWidth(), referenceRow - redTop, 2.0f);
            }
        }
    }

    g.setColour (referenceLineColour);
    horizontalLine (g, referenceRow, bar.getX(), bar.getRight());
}

void MeterViewComponent::drawScale (juce::Graphics& g, const Scale& scale)
{
    if (scale.texts.isEmpty())
        return;

    g.setFont (plainFont (scale.fontHeight));
    for (const auto level : scale.levels)
    {
        const bool isReference = level == (int) referenceLevel;
        const auto y = scale.bar.getBottom() - scale.bar.getHeight() * lufsToNormalized (level);

        g.setColour (isReference ? referenceTickColour : dimTextColour.withAlpha (0.3f));
        for (const auto& tick : scale.ticks)
            if (! tick.isEmpty())
                horizontalLine (g, y, tick.getStart(), tick.getEnd());

        g.setColour (isReference ? referenceLineColour : dimTextColour.withAlpha (0.4f));
        g.drawText (juce::String (level), juce::Rectangle<int> ((int) scale.texts.getX(), (int) (y - 5.0f), (int) scale.texts.getWidth(), 10),
                    scale.justification, true);
    }
}

void MeterViewComponent::drawHistory (juce::Graphics& g, const StripLayout& layout) const
{
    // Without a source there is nothing to plot against: only the well.
    if (analyzer == nullptr)
        HistoryGraph::paintBackground (g, layout.history);
    else
        history.paint (g, layout.history, layout.historyPlot);
}
