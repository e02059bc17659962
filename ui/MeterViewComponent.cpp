#include "MeterViewComponent.h"

#include "analysis/LoudnessAnalyzer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <tuple>
#include <utility>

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
    constexpr int noTargetItem = 1, firstPresetItem = 2, customItem = 1000, typeCustomItem = 1001;

    constexpr float stripCornerSize = 6.0f;

    // Corner radii of the peak wells and of the loudness wells.
    constexpr float channelBarCorner = 2.0f;
    constexpr float loudnessBarCorner = 3.0f;

    /** A strip's outer ring of pixels with its rounded corners, and the rest. */
    std::pair<juce::RectangleList<int>, juce::RectangleList<int>> splitAtOutline (juce::Rectangle<int> bounds)
    {
        juce::RectangleList<int> outline (bounds), inside (bounds.reduced (1));
        outline.subtract (bounds.reduced (1));

        const auto corner = (int) std::ceil (stripCornerSize);
        for (const auto x : { 0, bounds.getWidth() - corner })
            for (const auto y : { 0, bounds.getHeight() - corner })
            {
                inside.subtract (juce::Rectangle<int> { x, y, corner, corner });
                outline.add ({ x, y, corner, corner });
            }
        return { outline, inside };
    }

    // Readout boxes are as tall as their fonts; the text gets a pixel of slack in height so it is never clipped.
    juce::Rectangle<float> withSlack (juce::Rectangle<float> box, float slackWidth)  { return box.expanded (slackWidth, 1.0f); }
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
    targetChoice.addItem ("Custom...", typeCustomItem);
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
    invalidatePictures();
    repaint();
}

bool MeterViewComponent::applyCustomTarget (const juce::String& text, juce::String& error)
{
    std::optional<LoudnessTarget> parsed;
    if (! LoudnessTargets::parse (text.trim(), parsed, error))
        return false;
    setTarget (parsed);
    return true;
}

void MeterViewComponent::askForCustomTarget (const juce::String& initial, const juce::String& problem)
{
    // Until the user answers, the choice shows the target that still holds.
    setTarget (target);

    auto* window = new juce::AlertWindow ("Custom target",
                                          problem.isNotEmpty() ? problem : juce::String ("LUFS[:TOLERANCE[:MAX_TP]], e.g. -16:1:-1 "
                                                                                         "(tolerance 1 LU and limit -1 dBTP when left out)"),
                                          juce::MessageBoxIconType::NoIcon, this);
    window->addTextEditor ("target", initial, "Target");
    window->addButton ("OK", 1, juce::KeyPress (juce::KeyPress::returnKey));
    window->addButton ("Cancel", 0, juce::KeyPress (juce::KeyPress::escapeKey));

    window->enterModalState (true, juce::ModalCallbackFunction::create (
        [strip = juce::Component::SafePointer<MeterViewComponent> (this), dialog = juce::Component::SafePointer<juce::AlertWindow> (window)] (int result)
        {
            if (result != 1 || strip == nullptr || dialog == nullptr)
                return;
            const auto text = dialog->getTextEditorContents ("target");
            juce::String error;
            if (! strip->applyCustomTarget (text, error))
                strip->askForCustomTarget (text, error);   // asked again, with what was wrong
        }), true);
}

void MeterViewComponent::targetChosen()
{
    const auto item = targetChoice.getSelectedId();
    if (item == typeCustomItem)
    {
        askForCustomTarget (customTarget.has_value() ? customTarget->id : juce::String ("-16:1:-1"), {});
        return;
    }

    if (item == customItem && customTarget.has_value())
        target = customTarget;
    else if (item >= firstPresetItem && item < firstPresetItem + (int) LoudnessTargets::presetCount)
        target = LoudnessTargets::fromPreset (LoudnessTargets::presets[(size_t) (item - firstPresetItem)]);
    else
        target.reset();

    history.setTargetLevel ((float) markedTargetLevel());
    invalidatePictures();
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
void MeterViewComponent::setAnalyzer (const LoudnessAnalyzer* newAnalyzer) noexcept
{
    if (newAnalyzer == analyzer)
        return;

    // Without an analyzer the history is an empty well; the next tick repaints it with the readings.
    analyzer = newAnalyzer;
    breakShown = {};
    breaksSeen = analyzer != nullptr ? analyzer->getBreaks().getBreakCount() : 0;
    invalidatePictures();
}

void MeterViewComponent::setSourceName (const juce::String& name)
{
    if (name == sourceName)
        return;

    // A tick repaints only the readings: the name is repainted here.
    sourceName = name;
    stillPicture.invalidate();
    repaint (currentLayout().header.getSmallestIntegerContainer());
}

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
    // The kind can move the content under the controls; a tick repaints only the readings.
    picker.setSourceType (stream);
    repaint();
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
    followBreaks();

    bool sampled = false;
    if (historyTickCounter++ >= ticksPerHistorySample - 1)
    {
        historyTickCounter = 0;
        history.record ({ (float) fresh.momentaryLufs, (float) fresh.shortTermLufs, (float) fresh.integratedLufs });
        historyPicture.invalidate();
        sampled = true;
    }

    if (! sampled && ! changed)
        return;

    // Every second qualifying tick: at most 15 repaints a second.
    if (repaintTickCounter++ >= 1)
    {
        repaintTickCounter = 0;
        repaint (readingsAreaOf (currentLayout()));
    }
}

void MeterViewComponent::followBreaks()
{
    const auto& breaks = analyzer->getBreaks();
    BreakShown now { breaks.isInBreak(), breakShown.lastDeltaLu };

    // Only the newest ended break matters here; one that left the log meanwhile is skipped.
    if (const auto count = breaks.getBreakCount(); count != breaksSeen)
    {
        breaksSeen = count;
        if (BreakReport report; breaks.readBreak (count, report))
            now.lastDeltaLu = report.hasDelta() ? std::optional (report.deltaLu()) : std::nullopt;
    }

    if (now == breakShown)
        return;

    breakShown = now;
    stillPicture.invalidate();
    repaint (currentLayout().header.getSmallestIntegerContainer());
}

juce::String MeterViewComponent::getBreakMarkText() const
{
    if (breakShown.inBreak)
        return "AD";
    if (breakShown.lastDeltaLu.has_value())
        return "AD " + juce::String (*breakShown.lastDeltaLu >= 0.0 ? "+" : "") + juce::String (*breakShown.lastDeltaLu, 1) + " LU";
    return {};
}

juce::Rectangle<float> MeterViewComponent::drawBreakMark (juce::Graphics& g, const StripLayout& layout) const
{
    auto nameBox = layout.nameText;
    auto text = getBreakMarkText();
    if (text.isEmpty())
        return nameBox;

    // The name keeps some room: a narrow strip drops the unit, then the mark.
    const auto font = boldFont (layout.compact ? StripLayout::minTextHeight : 11.0f);
    const auto widthOf = [&font] (const juce::String& t) { return std::ceil (font.getStringWidthFloat (t)) + 8.0f; };
    if (nameBox.getWidth() < widthOf (text) + 16.0f)
        text = text.upToLastOccurrenceOf (" LU", false, false);
    const auto width = widthOf (text);
    if (nameBox.getWidth() < width + 16.0f)
        return nameBox;

    auto mark = nameBox.removeFromRight (width).withSizeKeepingCentre (width, font.getHeight() + 3.0f);
    nameBox.removeFromRight (4.0f);
    g.setFont (font);

    // A running break stands out; the last one's deviation reads like a verdict.
    if (breakShown.inBreak)
    {
        g.setColour (nearColour);
        g.fillRoundedRectangle (mark, 3.0f);
        g.setColour (panelColour);
    }
    else
    {
        const auto louder = *breakShown.lastDeltaLu > breakToleranceLu;
        g.setColour (louder ? beyondColour : dimTextColour);
    }
    g.drawText (text, mark, juce::Justification::centred, false);
    return nameBox;
}

void MeterViewComponent::setHealth (const SourceHealth& newHealth)
{
    if (newHealth == health)
        return;

    const bool dimmingChanges = dims (newHealth) != dims (health);
    health = newHealth;
    stillPicture.invalidate();

    if (dimmingChanges)
        repaint();
    else
        repaint (getLayout().healthMark.getSmallestIntegerContainer());
}

void MeterViewComponent::resetLocalHistory()
{
    history.clear();
    historyPicture.invalidate();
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

const StripLayout& MeterViewComponent::currentLayout()
{
    const LayoutKey key { getWidth(), getHeight(), { picker.isStreamMode(), channelCount } };
    if (key == layoutKey)
        return cachedLayout;

    layoutKey = key;
    cachedLayout = getLayout();

    // The content spans the panel's width down to its bottom, so its lower corners round as the panel's do.
    const auto& c = cachedLayout.content;
    veil.clear();
    veil.addRoundedRectangle (c.getX(), c.getY(), c.getWidth(), c.getHeight(), 4.0f, 4.0f, false, false, true, true);

    std::tie (outline, inside) = splitAtOutline (getLocalBounds());
    layOutTexts (cachedLayout);
    invalidatePictures();
    return cachedLayout;
}

juce::Rectangle<int> MeterViewComponent::readingsAreaOf (const StripLayout& layout) noexcept
{
    // The history's newest time text stands out of the content at its right.
    return layout.content.getSmallestIntegerContainer()
        .withLeft (0)
        .withRight (layout.bounds.getSmallestIntegerContainer().getRight());
}

void MeterViewComponent::invalidatePictures() noexcept
{
    outlinePicture.invalidate();
    stillPicture.invalidate();
    historyPicture.invalidate();
}

void MeterViewComponent::lookAndFeelChanged()
{
    // The default typeface may have changed with it.
    invalidatePictures();
}

void MeterViewComponent::resized()
{
    const auto& layout = currentLayout();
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
    const auto& layout = currentLayout();

    // Before the bars and values, which the history's picture's margin may reach.
    drawPictures (g, layout);
    drawMovingParts (g, layout);

    if (dims (health))
        dimContent (g);
}

void MeterViewComponent::drawPictures (juce::Graphics& g, const StripLayout& layout)
{
    {
        const juce::Graphics::ScopedSaveState edge (g);
        g.reduceClipRegion (outline);
        outlinePicture.draw (g, getLocalBounds(), [&layout] (juce::Graphics& panels) { drawBackground (panels, layout); });
    }

    const juce::Graphics::ScopedSaveState pictures (g);
    g.reduceClipRegion (inside);
    const auto historyArea = historyPictureArea (layout);

    {
        // The history's picture holds its own copy of what the still picture shows there.
        const juce::Graphics::ScopedSaveState outsideHistory (g);
        g.excludeClipRegion (historyArea);
        if (stillPicture.draw (g, getLocalBounds(), [this, &layout] (juce::Graphics& still) { drawStillParts (still, layout); }))
            historyPicture.invalidate();
    }

    if (! historyArea.isEmpty())
        historyPicture.draw (g, historyArea, [this, &layout] (juce::Graphics& picture)
        {
            stillPicture.drawOnto (picture);
            if (analyzer != nullptr)
                history.paintCurves (picture, layout.history, layout.historyPlot);
        });
}

void MeterViewComponent::drawBackground (juce::Graphics& g, const StripLayout& layout)
{
    g.setColour (stripBackgroundColour);
    g.fillRoundedRectangle (layout.bounds, stripCornerSize);
    g.setColour (panelColour);
    g.fillRoundedRectangle (layout.panel, 4.0f);
}

void MeterViewComponent::drawStillParts (juce::Graphics& g, const StripLayout& layout) const
{
    drawBackground (g, layout);

    const auto nameBox = drawBreakMark (g, layout);
    g.setColour (brightTextColour);
    g.setFont (boldFont (layout.compact ? 12.0f : 13.0f));
    g.drawText (sourceName, nameBox, juce::Justification::centredLeft, true);

    drawWells (g, layout);

    for (size_t i = 0; i < (size_t) StripLayout::numReadouts; ++i)
        if (layout.readouts[i].shown)
            drawReadoutLabels (g, layout.readouts[i], layout.readoutSlack(), readoutLabel (i), readoutUnitShown (i));

    if (! layout.history.isEmpty())
    {
        // Without a source there is nothing to plot against: only the well.
        if (analyzer == nullptr)
            HistoryGraph::paintBackground (g, layout.history);
        else
            history.paintScale (g, layout.history, layout.historyPlot);
    }

    drawHealthMark (g, layout);
}

void MeterViewComponent::drawWells (juce::Graphics& g, const StripLayout& layout) const
{
    g.setFont (boldFont (10.0f));
    for (int i = 0; i < layout.numChannelBars; ++i)
    {
        const auto& [bar, labelBox] = layout.channelBars[(size_t) i];
        if (bar.isEmpty())
            continue;

        g.setColour (meterBackgroundColour);
        g.fillRoundedRectangle (bar, channelBarCorner);
        g.setColour (dimTextColour);
        g.drawText (StripLayout::channelName (i, channelCount), labelBox.expanded (2.0f, 0.0f),
                    juce::Justification::centredTop, false);
    }

    drawScaleTexts (g, channelScale (layout));

    for (const auto& [bar, labelBox, name] : { std::tuple { layout.momentaryBar, layout.momentaryLabel, "M" },
                                               std::tuple { layout.shortTermBar, layout.shortTermLabel, "S" } })
    {
        if (bar.isEmpty())
            continue;

        g.setColour (meterBackgroundColour);
        g.fillRoundedRectangle (bar, loudnessBarCorner);
        g.setColour (dimTextColour);
        g.setFont (boldFont (labelBox.getHeight()));
        g.drawText (name, labelBox.expanded (2.0f, 0.0f), juce::Justification::centredTop, false);
    }
}

juce::Rectangle<int> MeterViewComponent::historyPictureArea (const StripLayout& layout) const noexcept
{
    if (layout.history.isEmpty())
        return {};

    // The curves' strokes stand a little outside the plot, and the newest time text ("0s") is
    // centred on its right edge.
    return layout.history.getSmallestIntegerContainer().expanded (16, 2).getIntersection (getLocalBounds());
}

void MeterViewComponent::drawMovingParts (juce::Graphics& g, const StripLayout& layout)
{
    for (int i = 0; i < layout.numChannelBars; ++i)
        if (const auto& bar = layout.channelBars[(size_t) i].bar; ! bar.isEmpty())
            fillBar (g, bar, channelPeak (i), channelBarCorner);

    drawScaleTicks (g, channelScale (layout));

    const std::array bars { std::tuple { layout.momentaryBar, layout.momentaryScale, cachedReadings.momentaryLufs },
                            std::tuple { layout.shortTermBar, layout.shortTermScale, cachedReadings.shortTermLufs } };
    for (size_t i = 0; i < bars.size(); ++i)
    {
        const auto& [bar, texts, value] = bars[i];
        if (! bar.isEmpty())
        {
            fillBar (g, bar, value, loudnessBarCorner);
            g.setColour (targetLineColour.withAlpha (0.6f));
            horizontalLine (g, bar.getBottom() - bar.getHeight() * lufsToNormalized (markedTargetLevel()), bar.getX(), bar.getRight());
        }

        // The texts stand inside the bar, over its fill.
        drawScaleTicks (g, loudnessScale (bar, texts));
        for (const auto& text : barScaleTexts[i])
        {
            g.setColour (text.colour);
            text.line.draw (g);
        }
    }

    const auto values = readoutValues (cachedReadings);
    const auto verdict = getVerdict();
    for (size_t i = 0; i < values.size(); ++i)
    {
        if (! layout.readouts[i].shown)
            continue;

        const auto text = readoutText (i, values[i], verdict);
        readoutValueTexts[i].setText (text.value);
        g.setColour (text.colour);
        readoutValueTexts[i].draw (g);
    }
}

void MeterViewComponent::dimContent (juce::Graphics& g) const
{
    // One veil of the panel's colour over everything that shows a reading.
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

MeterViewComponent::Scale MeterViewComponent::channelScale (const StripLayout& layout)
{
    const auto& [left, right] = std::tie (layout.channelBars[0].bar, layout.channelBars[1].bar);
    return { left, layout.channelScale, channelScaleLevels, 7.0f, juce::Justification::centred,
             { { { left.getRight() - 3.0f, left.getRight() }, { right.getX(), right.getX() + 3.0f } } } };
}

double MeterViewComponent::channelPeak (int bar) const noexcept
{
    if (channelCount <= 2)
        return bar == 0 ? cachedReadings.peakLeftDb : cachedReadings.peakRightDb;

    return cachedReadings.channelPeakDb[(size_t) bar];
}

MeterViewComponent::ReadoutText MeterViewComponent::readoutText (size_t readout, double value,
                                                                 const std::optional<TargetVerdict>& judged) const
{
    const auto plain = [&] { return value <= -69.0 ? juce::String ("-inf") : juce::String (value, 1); };
    if (! judged.has_value())
        return { plain(), getColorForLUFS (value) };

    const auto& verdict = *judged;
    switch ((StripLayout::Reading) readout)
    {
        case StripLayout::Reading::integrated:
            // The programme against its target: how far off, in the verdict's colour.
            if (! verdict.deviationLu.has_value())
                return { "---", dimTextColour };
            return { (*verdict.deviationLu >= 0.0 ? "+" : "") + juce::String (*verdict.deviationLu, 1),
                     getVerdictColour (verdict.band) };

        case StripLayout::Reading::truePeak:
            return { plain(), verdict.truePeakOver ? beyondColour : withinColour };

        case StripLayout::Reading::maxShortTerm:
            if (verdict.shortTermOver)
                return { plain(), beyondColour };
            break;

        case StripLayout::Reading::momentary:
        case StripLayout::Reading::maxMomentary:
        case StripLayout::Reading::shortTerm:
        case StripLayout::Reading::loudnessRange:
            break;
    }
    return { plain(), getColorForLUFS (value) };
}

const char* MeterViewComponent::readoutUnitShown (size_t readout) const noexcept
{
    // Against a target, I is shown as the deviation from it.
    if (target.has_value() && (StripLayout::Reading) readout == StripLayout::Reading::integrated)
        return "LU";
    return readoutUnit (readout);
}

void MeterViewComponent::drawReadoutLabels (juce::Graphics& g, const StripLayout::Readout& boxes, float slackWidth,
                                            const char* label, const char* unit)
{
    g.setColour (dimTextColour);
    g.setFont (boldFont (boxes.label.getHeight()));
    g.drawText (label, withSlack (boxes.label, slackWidth), juce::Justification::centredRight, false);

    if (! boxes.unit.isEmpty())
    {
        g.setFont (plainFont (boxes.unit.getHeight()));
        g.drawText (unit, withSlack (boxes.unit, slackWidth), juce::Justification::centredLeft, false);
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

MeterViewComponent::Scale MeterViewComponent::loudnessScale (juce::Rectangle<float> bar, juce::Rectangle<float> texts)
{
    return { bar, texts, barScaleLevels, 8.0f, juce::Justification::centredRight, { { { bar.getX(), bar.getX() + 4.0f } } } };
}

float MeterViewComponent::levelRow (const Scale& scale, int level) noexcept
{
    return scale.bar.getBottom() - scale.bar.getHeight() * lufsToNormalized (level);
}

juce::Rectangle<float> MeterViewComponent::scaleTextBox (const Scale& scale, int level) noexcept
{
    const auto y = levelRow (scale, level);
    return juce::Rectangle<int> ((int) scale.texts.getX(), (int) (y - 5.0f), (int) scale.texts.getWidth(), 10).toFloat();
}

juce::Colour MeterViewComponent::scaleTextColour (int level) noexcept
{
    return level == (int) referenceLevel ? referenceLineColour : dimTextColour.withAlpha (0.4f);
}

void MeterViewComponent::drawScaleTicks (juce::Graphics& g, const Scale& scale)
{
    // A scale without texts is not drawn at all.
    if (scale.texts.isEmpty())
        return;

    for (const auto level : scale.levels)
    {
        g.setColour (level == (int) referenceLevel ? referenceTickColour : dimTextColour.withAlpha (0.3f));
        for (const auto& tick : scale.ticks)
            if (! tick.isEmpty())
                horizontalLine (g, levelRow (scale, level), tick.getStart(), tick.getEnd());
    }
}

void MeterViewComponent::drawScaleTexts (juce::Graphics& g, const Scale& scale)
{
    if (scale.texts.isEmpty())
        return;

    g.setFont (plainFont (scale.fontHeight));
    for (const auto level : scale.levels)
    {
        g.setColour (scaleTextColour (level));
        g.drawText (juce::String (level), scaleTextBox (scale, level), scale.justification, true);
    }
}

void MeterViewComponent::layOutTexts (const StripLayout& layout)
{
    const std::array scales { loudnessScale (layout.momentaryBar, layout.momentaryScale),
                              loudnessScale (layout.shortTermBar, layout.shortTermScale) };
    for (size_t i = 0; i < scales.size(); ++i)
    {
        auto& texts = barScaleTexts[i];
        texts.resize (scales[i].texts.isEmpty() ? 0 : barScaleLevels.size());
        for (size_t l = 0; l < texts.size(); ++l)
        {
            const auto level = barScaleLevels[l];
            texts[l].colour = scaleTextColour (level);
            texts[l].line.setPlace (plainFont (scales[i].fontHeight), scaleTextBox (scales[i], level), scales[i].justification, true);
            texts[l].line.setText (juce::String (level));
        }
    }

    for (size_t i = 0; i < readoutValueTexts.size(); ++i)
    {
        const auto& boxes = layout.readouts[i];
        readoutValueTexts[i].setPlace (boldFont (boxes.value.getHeight()), withSlack (boxes.value, layout.readoutSlack()),
                                       juce::Justification::centredRight, false);
    }
}
