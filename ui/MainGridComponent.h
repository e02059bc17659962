#pragma once

#include "analysis/LoudnessTarget.h"
#include "sources/SourceRegistry.h"
#include "ui/MeterViewComponent.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <optional>
#include <vector>

/** The main window's content: the source registry and one meter strip per source, laid
    out in a grid that adapts to their number, under a title band and above a footer with
    "+" (add a device source), "−" (remove the last source) and "RESET" (all measurements).

    It is the only place where the strips' user actions become registry operations, and it
    pushes the registry's state back into the strips. Source i is always shown by strip i; a
    strip lives as long as its source, so adding or removing a source leaves the other strips,
    their history and held values, as they are.
*/
class MainGridComponent : public juce::Component,
                          private juce::Button::Listener,
                          private juce::Timer
{
public:
    static inline const juce::Colour gridBackgroundColour { 0xff0f0f23 };
    static inline const juce::Colour headerColour         { 0xff161630 };
    static inline const juce::Colour footerColour         { 0xff1a1a30 };
    static inline const juce::Colour separatorColour      { 0xff333366 };
    static inline const juce::Colour titleTextColour      { 0xffe0e8f0 };
    static inline const juce::Colour gridButtonColour     { 0xff2a2a4a };
    static inline const juce::Colour addButtonTextColour  { 0xff44cc44 };
    static inline const juce::Colour gridButtonTextColour { 0xffccddee };
    static inline const juce::Colour resetButtonColour    { 0xff4a2020 };

    static constexpr int headerHeight = 44;
    static constexpr int footerHeight = 38;
    static constexpr int refreshRateHz = 2;

    /** Component IDs of the footer's buttons. */
    static constexpr const char* addButtonId = "add";
    static constexpr const char* removeButtonId = "remove";
    static constexpr const char* resetButtonId = "reset";

    /** Builds the buttons, adds a device source on the default input, builds its strip and
        starts the 2 Hz timer. The window gives the grid its size. */
    MainGridComponent();

    /** Adds the first sources to a fresh registry; returns the target of each source it added,
        in their order (none where a source has none). */
    using InitialSources = std::function<std::vector<std::optional<LoudnessTarget>> (SourceRegistry&)>;

    /** As above, but the sources that addInitialSources adds to the registry (one strip each,
        in their order, judged against their targets) take the place of the default input's;
        when it adds none, or is empty, the grid starts on the default input. */
    explicit MainGridComponent (InitialSources addInitialSources);
    ~MainGridComponent() override;

    struct GridShape
    {
        int columns = 1;
        int rows = 1;
        bool operator== (const GridShape&) const = default;
    };

    /** Columns and rows for a number of strips. */
    static GridShape calculateGrid (int count) noexcept;

    /** Where a grid of these bounds puts strip `index` of `count` (row by row), in the grid's
        coordinates: what resized() gives each strip. */
    static juce::Rectangle<int> stripBounds (juce::Rectangle<int> gridBounds, int index, int count) noexcept;

    /** Re-reads the input devices and refreshes every device strip's list and selection. */
    void refreshAllDeviceLists();

    /** What the 2 Hz timer does: pushes each source's channel description, sample rate,
        channel count and health into its strip. */
    void refreshStrips();

    void paint (juce::Graphics& g) override;
    void resized() override;

    SourceRegistry& getRegistry() noexcept                   { return registry; }
    int getNumMeters() const noexcept                        { return meters.size(); }
    MeterViewComponent* getMeter (int index) const noexcept  { return meters[index]; }

private:
    void buttonClicked (juce::Button* button) override;
    void timerCallback() override;

    void sourceTypeChanged (int index, bool isStream);
    void deviceChanged (int index, const juce::String& deviceName);
    void streamUrlChanged (int index, const juce::String& url);
    /** A video page's resolution finished: the strip takes the source's new state as its name. */
    void sourceChangedOnItsOwn (int index);
    /** A stream strip's name after a URL was submitted, from the source's current state. */
    juce::String streamStripName (int index) const;

    /** Builds source index's strip (without its device list) and appends it; the caller lays the grid out. */
    void appendStrip (int index);
    /** Hands every device strip the list and selects its source's device. */
    void giveDeviceLists (const juce::StringArray& deviceNames);
    /** Removes the last strip, before its source goes. */
    void removeLastStrip();

    /** The strip of a source, when both exist: the one place where a strip is matched to its source. */
    MeterViewComponent* meterForSource (int index) const noexcept;

    SourceRegistry registry;
    juce::OwnedArray<MeterViewComponent> meters;     // deletes last first
    std::vector<SourceId> stripSources;              // the source of each strip, in strip order
    juce::TextButton addButton { "+" };
    juce::TextButton removeButton { juce::String (juce::CharPointer_UTF8 ("\xe2\x88\x92")) };     // U+2212 minus sign
    juce::TextButton resetButton { "RESET" };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainGridComponent)
};
