#pragma once

#include "ui/MainGridComponent.h"

#include <juce_gui_basics/juce_gui_basics.h>

/** The one top-level window; owns the meter grid as its content. */
class MainWindow final : public juce::DocumentWindow
{
public:
    static constexpr juce::uint32 backgroundArgb = 0xff0f0f23;
    static constexpr int initialWidth = 900;
    static constexpr int initialHeight = 650;

    /** The grid starts on the sources addInitialSources adds, else on the default input. */
    MainWindow (const juce::String& name, MainGridComponent::InitialSources addInitialSources);

    void closeButtonPressed() override;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainWindow)
};
