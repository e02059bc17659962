#include "SourcePicker.h"

#include "MeterViewComponent.h"

namespace
{
    const juce::Colour controlOutlineColour { 0xff444466 };
    const juce::Colour connectButtonColour  { 0xff2244aa };

    constexpr int sourceTypeDeviceId = 1;
    constexpr int sourceTypeStreamId = 2;

    void colourCombo (juce::ComboBox& combo, juce::Colour text)
    {
        combo.setColour (juce::ComboBox::backgroundColourId, MeterViewComponent::controlBackgroundColour);
        combo.setColour (juce::ComboBox::textColourId, text);
        combo.setColour (juce::ComboBox::outlineColourId, controlOutlineColour);
        combo.setColour (juce::ComboBox::arrowColourId, MeterViewComponent::dimTextColour);
    }
}

SourcePicker::SourcePicker()
{
    // Clicks between the controls fall through to the strip.
    setInterceptsMouseClicks (false, true);

    sourceTypeCombo.setComponentID (sourceTypeId);
    sourceTypeCombo.addItem ("Device", sourceTypeDeviceId);
    sourceTypeCombo.addItem ("Stream", sourceTypeStreamId);
    sourceTypeCombo.setSelectedId (sourceTypeDeviceId, juce::dontSendNotification);
    colourCombo (sourceTypeCombo, MeterViewComponent::sourceTypeTextColour);
    sourceTypeCombo.addListener (this);
    addAndMakeVisible (sourceTypeCombo);

    deviceCombo.setComponentID (deviceId);
    colourCombo (deviceCombo, MeterViewComponent::controlTextColour);
    // The framework shows its "no choices" text only inside the pop-up; the box itself
    // reads the nothing-selected text, which setAvailableDevices keeps for an empty list.
    deviceCombo.setTextWhenNoChoicesAvailable ("No devices");
    deviceCombo.setTextWhenNothingSelected ("No devices");
    deviceCombo.addListener (this);
    addAndMakeVisible (deviceCombo);

    urlEditor.setComponentID (urlId);
    urlEditor.setMultiLine (false);
    urlEditor.setPasswordCharacter (0);
    urlEditor.setColour (juce::TextEditor::backgroundColourId, MeterViewComponent::controlBackgroundColour);
    urlEditor.setColour (juce::TextEditor::textColourId, MeterViewComponent::controlTextColour);
    urlEditor.setColour (juce::TextEditor::outlineColourId, controlOutlineColour);
    urlEditor.setTextToShowWhenEmpty ("Enter HLS/DASH URL...", MeterViewComponent::dimTextColour);
    urlEditor.setFont (juce::Font (12.0f, juce::Font::plain));
    urlEditor.onReturnKey = [this] { submitUrl(); };
    addChildComponent (urlEditor);

    connectButton.setComponentID (connectId);
    connectButton.setColour (juce::TextButton::buttonColourId, connectButtonColour);
    connectButton.setColour (juce::TextButton::textColourOffId, MeterViewComponent::brightTextColour);
    connectButton.onClick = [this] { submitUrl(); };
    addChildComponent (connectButton);
}

SourcePicker::~SourcePicker()
{
    sourceTypeCombo.removeListener (this);
    deviceCombo.removeListener (this);
}

//==============================================================================
void SourcePicker::setAvailableDevices (const juce::StringArray& names)
{
    deviceCombo.clear (juce::dontSendNotification);
    deviceCombo.setTextWhenNothingSelected (names.isEmpty() ? "No devices" : juce::String());

    for (int i = 0; i < names.size(); ++i)
        deviceCombo.addItem (names[i], i + 1);
}

void SourcePicker::setCurrentDevice (const juce::String& name)
{
    for (int i = 0; i < deviceCombo.getNumItems(); ++i)
    {
        if (deviceCombo.getItemText (i) == name)
        {
            deviceCombo.setSelectedItemIndex (i, juce::dontSendNotification);
            return;
        }
    }
}

void SourcePicker::setSourceType (bool stream)
{
    isStream = stream;
    sourceTypeCombo.setSelectedId (stream ? sourceTypeStreamId : sourceTypeDeviceId, juce::dontSendNotification);
    updateModeVisibility();
}

void SourcePicker::updateModeVisibility()
{
    deviceCombo.setVisible (! isStream);
    urlEditor.setVisible (isStream);
    connectButton.setVisible (isStream);
}

void SourcePicker::layOut (const StripLayout& layout)
{
    const auto& area = layout.sourcePicker;
    setBounds (area);

    const auto place = [&area] (juce::Component& control, juce::Rectangle<int> box) { control.setBounds (box - area.getPosition()); };
    place (sourceTypeCombo, layout.sourceTypeCombo);

    if (isStream)
    {
        place (connectButton, layout.connectButton);
        place (urlEditor, layout.urlEditor);
    }
    else
    {
        place (deviceCombo, layout.deviceCombo);
    }
}

//==============================================================================
void SourcePicker::comboBoxChanged (juce::ComboBox* box)
{
    if (box == &sourceTypeCombo)
    {
        // A box that reports the kind already shown (however it arrives) is no change.
        const bool stream = sourceTypeCombo.getSelectedId() == sourceTypeStreamId;
        if (stream == isStream)
            return;

        isStream = stream;
        updateModeVisibility();

        if (onSourceTypeChanged)
            onSourceTypeChanged (isStream);
    }
    else if (box == &deviceCombo)
    {
        const auto deviceName = deviceCombo.getText();
        if (deviceName.isNotEmpty() && onDeviceChanged)
            onDeviceChanged (deviceName);
    }
}

void SourcePicker::submitUrl()
{
    const auto url = urlEditor.getText().trim();
    if (url.isNotEmpty() && onStreamUrlSubmitted && onStreamUrlSubmitted (url))
        urlEditor.clear();
}
