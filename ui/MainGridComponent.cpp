#include "MainGridComponent.h"

#include <algorithm>
#include <cmath>
#include <tuple>

MainGridComponent::MainGridComponent()
    : MainGridComponent (nullptr)
{
}

MainGridComponent::MainGridComponent (InitialSources addInitialSources)
{
    const std::tuple<juce::TextButton*, const char*, juce::Colour, juce::Colour> buttons[] = {
        { &addButton,    addButtonId,    gridButtonColour,  addButtonTextColour },
        { &removeButton, removeButtonId, gridButtonColour,  gridButtonTextColour },
        { &resetButton,  resetButtonId,  resetButtonColour, gridButtonTextColour },
    };

    for (const auto& [button, id, face, text] : buttons)
    {
        button->setComponentID (id);
        button->setColour (juce::TextButton::buttonColourId, face);
        button->setColour (juce::TextButton::textColourOffId, text);
        button->addListener (this);
        addAndMakeVisible (button);
    }

    registry.onSourceChanged = [this] (int index) { sourceChangedOnItsOwn (index); };

    std::vector<std::optional<LoudnessTarget>> targets;
    if (addInitialSources != nullptr)
        targets = addInitialSources (registry);

    if (registry.getSourceCount() == 0)
        registry.addDeviceSource ({});

    for (int i = 0; i < registry.getSourceCount(); ++i)
    {
        appendStrip (i);
        if ((size_t) i < targets.size())
            meters[i]->setTarget (targets[(size_t) i]);
    }
    giveDeviceLists (registry.getAvailableInputDevices());
    resized();

    startTimerHz (refreshRateHz);
}

MainGridComponent::~MainGridComponent()
{
    stopTimer();
    registry.onSourceChanged = nullptr;
    resetButton.removeListener (this);
    removeButton.removeListener (this);
    addButton.removeListener (this);
    // Members then go in reverse order: buttons, strips (last first), the registry; so no
    // strip outlives the analyzers it points to.
}

//==============================================================================
MainGridComponent::GridShape MainGridComponent::calculateGrid (int count) noexcept
{
    if (count <= 1)  return { 1, 1 };
    if (count == 2)  return { 2, 1 };
    if (count <= 4)  return { 2, 2 };
    if (count <= 6)  return { 3, 2 };
    if (count <= 9)  return { 3, 3 };

    const auto columns = (int) std::ceil (std::sqrt ((double) count));
    return { columns, (count + columns - 1) / columns };
}

juce::Rectangle<int> MainGridComponent::stripBounds (juce::Rectangle<int> gridBounds, int index, int count) noexcept
{
    gridBounds.removeFromTop (headerHeight);
    gridBounds.removeFromBottom (footerHeight);
    const auto area = gridBounds.reduced (4);
    const auto shape = calculateGrid (count);
    const auto cellWidth = (float) area.getWidth() / (float) shape.columns;
    const auto cellHeight = (float) area.getHeight() / (float) shape.rows;
    const auto column = index % shape.columns;
    const auto row = index / shape.columns;

    return { juce::roundToInt ((float) area.getX() + (float) column * cellWidth + 3.0f),
             juce::roundToInt ((float) area.getY() + (float) row * cellHeight + 3.0f),
             juce::jmax (0, juce::roundToInt (cellWidth - 6.0f)),
             juce::jmax (0, juce::roundToInt (cellHeight - 6.0f)) };
}

void MainGridComponent::appendStrip (int index)
{
    const auto* source = registry.getSource (index);
    if (source == nullptr)
        return;

    auto meter = std::make_unique<MeterViewComponent>();
    meter->setAnalyzer (&source->getAnalyzer());

    const bool isStream = source->getType() == SourceType::Stream;
    const auto number = juce::String (index + 1);
    meter->setSourceName (isStream ? "Stream #" + number + " " + source->getName()
                                   : source->getName() + " #" + number);
    meter->setSourceType (isStream);

    // A new strip shows its source's health at once rather than on the next refresh.
    meter->setHealth (registry.getHealth (index));

    // The strip follows its source by id: whatever position the source has when the user acts.
    const auto id = source->getId();
    meter->sourceIndex = index;
    meter->onSourceTypeChanged = [this, id] (int, bool stream)
    {
        if (const auto i = registry.indexOf (id); i >= 0)
            sourceTypeChanged (i, stream);
    };
    meter->onDeviceChanged = [this, id] (int, const juce::String& device)
    {
        if (const auto i = registry.indexOf (id); i >= 0)
            deviceChanged (i, device);
    };
    meter->onStreamUrlChanged = [this, id] (int, const juce::String& url)
    {
        if (const auto i = registry.indexOf (id); i >= 0)
            streamUrlChanged (i, url);
    };

    addAndMakeVisible (*meter);
    meters.add (meter.release());
    stripSources.push_back (id);
}

void MainGridComponent::removeLastStrip()
{
    if (auto* last = meters.getLast())
    {
        removeChildComponent (last);
        meters.removeLast();
        stripSources.pop_back();
    }
}

MeterViewComponent* MainGridComponent::meterForSource (int index) const noexcept
{
    const auto* source = registry.getSource (index);
    if (source == nullptr)
        return nullptr;

    const auto strip = std::find (stripSources.begin(), stripSources.end(), source->getId());
    return strip == stripSources.end() ? nullptr : meters[(int) (strip - stripSources.begin())];
}

void MainGridComponent::sourceTypeChanged (int index, bool isStream)
{
    if (isStream)
    {
        registry.changeSourceType (index, SourceType::Stream);
    }
    else
    {
        registry.changeSourceType (index, SourceType::Device);
        refreshAllDeviceLists();
    }

    // The source has a new analyzer; the strip keeps its name until a URL or device is chosen.
    if (auto* meter = meterForSource (index))
        meter->setAnalyzer (&registry.getSource (index)->getAnalyzer());
}

void MainGridComponent::deviceChanged (int index, const juce::String& deviceName)
{
    registry.changeSourceDevice (index, deviceName);

    if (auto* meter = meterForSource (index))
    {
        meter->setAnalyzer (&registry.getSource (index)->getAnalyzer());
        // Named after the request, whether or not that device opened.
        meter->setSourceName (deviceName + " #" + juce::String (index + 1));
    }
}

void MainGridComponent::streamUrlChanged (int index, const juce::String& url)
{
    const bool ok = registry.changeSourceStream (index, url);

    if (auto* meter = meterForSource (index))
    {
        meter->setAnalyzer (&registry.getSource (index)->getAnalyzer());
        meter->setSourceName (ok ? streamStripName (index) : registry.getSource (index)->getName());
    }
}

void MainGridComponent::sourceChangedOnItsOwn (int index)
{
    if (auto* meter = meterForSource (index))
        meter->setSourceName (streamStripName (index));
}

juce::String MainGridComponent::streamStripName (int index) const
{
    const auto& source = *registry.getSource (index);
    const auto number = "Stream #" + juce::String (index + 1) + " ";

    // A video page shows its state while it resolves; a failed set-up is named after its reason
    // ("YouTube error: ..."); a running stream after the URL as submitted.
    if (registry.isResolving (index))
        return number + source.getName();
    if (! source.isActive())
        return source.getName();
    return number + source.getLocation();
}

void MainGridComponent::refreshAllDeviceLists()
{
    giveDeviceLists (registry.getAvailableInputDevices());
}

void MainGridComponent::giveDeviceLists (const juce::StringArray& deviceNames)
{
    for (int i = 0; i < registry.getSourceCount(); ++i)
    {
        const auto* source = registry.getSource (i);
        auto* meter = meterForSource (i);
        if (meter == nullptr || source->getType() != SourceType::Device)
            continue;

        meter->setAvailableDevices (deviceNames);
        meter->setCurrentDevice (source->getName());
    }
}

//==============================================================================
void MainGridComponent::buttonClicked (juce::Button* button)
{
    if (button == &addButton)
    {
        appendStrip (registry.addDeviceSource ({}));
        // Every device strip's list is read afresh, as a device may have come or gone.
        giveDeviceLists (registry.getAvailableInputDevices());
        resized();
    }
    else if (button == &removeButton)
    {
        // The last source is never removed; otherwise always the last one. Its strip goes
        // first, so no strip ever points at an analyzer that is gone.
        const auto count = registry.getSourceCount();
        if (count <= 1)
            return;

        removeLastStrip();
        registry.removeSource (count - 1);
        resized();
    }
    else if (button == &resetButton)
    {
        registry.resetAllMeasurements();
        for (auto* meter : meters)
            meter->resetLocalHistory();
    }
}

void MainGridComponent::timerCallback()
{
    refreshStrips();
}

void MainGridComponent::refreshStrips()
{
    for (int i = 0; i < registry.getSourceCount(); ++i)
    {
        auto* meter = meterForSource (i);
        if (meter == nullptr)
            continue;

        meter->setChannelConfig (registry.getChannelConfigString (i));
        meter->setSampleRate (registry.getCurrentSampleRate (i));
        meter->setHealth (registry.getHealth (i));

        // What is measured decides the bars: the analyzer's channels, one peak bar each.
        if (const auto* source = registry.getSource (i); true)
            meter->setChannelCount ((int) source->getAnalyzer().getNumChannels());
    }
}

//==============================================================================
void MainGridComponent::paint (juce::Graphics& g)
{
    g.fillAll (gridBackgroundColour);

    auto bounds = getLocalBounds();
    const auto header = bounds.removeFromTop (headerHeight);
    const auto footer = bounds.removeFromBottom (footerHeight);

    g.setColour (headerColour);
    g.fillRect (header);

    g.setColour (titleTextColour);
    g.setFont (juce::Font (17.0f, juce::Font::bold));
    g.drawText ("HALVARIN", header.reduced (14, 0), juce::Justification::centredLeft, true);

    g.setColour (separatorColour);
    g.drawHorizontalLine (headerHeight, 0.0f, (float) getWidth());

    g.setColour (footerColour);
    g.fillRect (footer);
    g.setColour (separatorColour);
    g.drawHorizontalLine (footer.getY(), 0.0f, (float) getWidth());
}

void MainGridComponent::resized()
{
    auto content = getLocalBounds();
    content.removeFromTop (headerHeight);
    auto buttonRow = content.removeFromBottom (footerHeight).reduced (6, 4);

    addButton.setBounds (buttonRow.removeFromLeft (30));
    buttonRow.removeFromLeft (3);
    removeButton.setBounds (buttonRow.removeFromLeft (30));
    buttonRow.removeFromLeft (6);
    resetButton.setBounds (buttonRow.removeFromLeft (60));

    for (int i = 0; i < meters.size(); ++i)
        meters[i]->setBounds (stripBounds (getLocalBounds(), i, meters.size()));
}
