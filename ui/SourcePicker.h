#pragma once

#include "ui/StripLayout.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

/** The controls at the head of a strip that choose its source: the kind (device or stream), the
    device list, and the URL editor with its "GO" button. Only the present kind's controls show.

    Tells its owner what the user chose; setting it from outside tells nothing. Laid out from the
    strip's StripLayout. Message thread only.
*/
class SourcePicker : public juce::Component,
                     private juce::ComboBox::Listener
{
public:
    /** Component IDs of the controls, for finding them among the strip's children. */
    static constexpr const char* sourceTypeId = "sourceType";
    static constexpr const char* deviceId = "device";
    static constexpr const char* urlId = "url";
    static constexpr const char* connectId = "connect";

    SourcePicker();
    ~SourcePicker() override;

    /** Told when the user switches the kind: whether it is now a stream. */
    std::function<void (bool)> onSourceTypeChanged;
    /** Told when the user picks a device, with its name. */
    std::function<void (const juce::String&)> onDeviceChanged;
    /** Told when the user submits a URL ("GO" or the Return key), trimmed; returns whether it was
        taken, and only then does the editor clear. */
    std::function<bool (const juce::String&)> onStreamUrlSubmitted;

    // None of these notifies.
    void setAvailableDevices (const juce::StringArray& names);
    void setCurrentDevice (const juce::String& name);
    /** Shows the kind's controls; lays nothing out. */
    void setSourceType (bool stream);

    bool isStreamMode() const noexcept    { return isStream; }

    /** Takes its bounds, and its visible controls theirs, from the strip's layout; the hidden
        kind's controls keep the bounds they had. */
    void layOut (const StripLayout& layout);

private:
    void comboBoxChanged (juce::ComboBox* box) override;
    void updateModeVisibility();
    void submitUrl();

    juce::ComboBox sourceTypeCombo;
    juce::ComboBox deviceCombo;
    juce::TextEditor urlEditor;
    juce::TextButton connectButton { "GO" };
    bool isStream = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SourcePicker)
};
