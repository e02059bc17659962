#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

/** The window's content: for now a plain area in the grid's background colour. */
class MainGridComponent final : public juce::Component
{
public:
    static constexpr juce::uint32 gridBackgroundArgb = 0xff0f0f23;

    MainGridComponent()                          { setSize (900, 650); setOpaque (true); }
    void paint (juce::Graphics& g) override      { g.fillAll (juce::Colour (gridBackgroundArgb)); }

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainGridComponent)
};
