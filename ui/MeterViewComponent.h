#pragma once

#include "analysis/LoudnessAnalyzer.h"
#include "analysis/TargetVerdict.h"
#include "sources/SourceHealth.h"
#include "ui/CachedLayer.h"
#include "ui/HistoryGraph.h"
#include "ui/SourcePicker.h"
#include "ui/StripLayout.h"
#include "ui/TextLine.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <functional>
#include <optional>
#include <span>
#include <vector>

/** One meter strip: the controls that choose its source and its target, its bars and readouts
    and a 30-second loudness history, all drawn from a copy of the analyzer's readings that
    the strip's own 30 Hz timer takes.

    What stays still between readings (panels, wells, scales, labels, the health mark, the
    history's scale) is drawn once into a picture, and the history's curves into another
    each time a sample arrives; a repaint copies them and draws only the bars and values.

    Without a target the strip marks -23 LUFS. With one, its level is marked instead, the I
    readout shows the programme's deviation from it in the verdict's colour (green within the
    tolerance, amber within twice it, red beyond) and TP turns red over the target's limit.

    The strip never owns its analyzer and only reads it: a device is measured on its audio
    thread and a stream by the sources layer's metering clock, whatever the window does.
*/
class MeterViewComponent : public juce::Component,
                           private juce::Timer
{
public:
    /** The strip's copy of the analyzer's readings. */
    using Readings = LoudnessAnalyzer::Readings;

    static constexpr int refreshRateHz = 30;
    static constexpr int ticksPerHistorySample = 3;
    static constexpr double changeThreshold = 0.1;
    static constexpr double referenceLevel = -14.0;
    static constexpr double targetLevel = -23.0;
    static constexpr double barBottomLevel = -59.0;
    static constexpr double barTopLevel = 9.0;

    static inline const juce::Colour stripBackgroundColour   { 0xff1a1a2e };
    static inline const juce::Colour panelColour             { 0xff16213e };
    static inline const juce::Colour meterBackgroundColour   { 0xff0a0a1a };
    static inline const juce::Colour brightTextColour        { 0xffe0e0e0 };
    static inline const juce::Colour dimTextColour           { 0xff8899aa };
    static inline const juce::Colour targetLineColour        { 0xffffd700 };
    static inline const juce::Colour controlBackgroundColour { 0xff222244 };
    static inline const juce::Colour controlTextColour       { 0xffccddee };
    static inline const juce::Colour sourceTypeTextColour    { 0xff00cccc };
    static inline const juce::Colour channelConfigTextColour { 0xff44cc44 };
    static inline const juce::Colour withinColour            { 0xff44dd44 };
    static inline const juce::Colour nearColour              { 0xffffaa22 };
    static inline const juce::Colour beyondColour            { 0xffff4444 };

    /** Component IDs of the format labels; the source picker's controls have theirs in SourcePicker. */
    static constexpr const char* channelConfigId = "channelConfig";
    static constexpr const char* sampleRateId = "sampleRate";
    /** Component ID of the target's choice: "No target", the presets, and a custom target once given. */
    static constexpr const char* targetChoiceId = "target";

    MeterViewComponent();
    ~MeterViewComponent() override;

    /** Told when the user switches the source kind: (sourceIndex, isStream). */
    std::function<void (int, bool)> onSourceTypeChanged;
    /** Told when the user picks a device: (sourceIndex, deviceName). */
    std::function<void (int, const juce::String&)> onDeviceChanged;
    /** Told when the user submits a URL: (sourceIndex, trimmed URL). */
    std::function<void (int, const juce::String&)> onStreamUrlChanged;

    /** Index of this strip's source; the first argument of every callback. */
    int sourceIndex = 0;

    // Setters for the grid. None of them notifies a listener or calls a callback.
    void setAnalyzer (const LoudnessAnalyzer* newAnalyzer) noexcept;
    void setSourceName (const juce::String& name);
    void setAvailableDevices (const juce::StringArray& names);
    void setCurrentDevice (const juce::String& name);
    void setSourceType (bool stream);
    void setChannelConfig (const juce::String& text);
    void setSampleRate (double rate);
    /** Channels of the source: one peak bar each when more than two, else the stereo pair. */
    void setChannelCount (int numChannels);

    /** The target the strip judges its source against; none shows today's -23 mark and no
        verdict. A custom target joins the choice's list. Notifies nothing. */
    void setTarget (const std::optional<LoudnessTarget>& newTarget);

    /** A target typed in the window (LUFS[:TOLERANCE[:MAX_TP]]), as the choice's "Custom..."
        entry asks for it; false with the reason when it is not one, the target unchanged. */
    bool applyCustomTarget (const juce::String& text, juce::String& error);
    const std::optional<LoudnessTarget>& getTarget() const noexcept   { return target; }

    /** The verdict on the programme as the strip last copied it; none without a target. */
    std::optional<TargetVerdict> getVerdict() const noexcept;

    /** The colour a verdict's band is shown in. */
    static juce::Colour getVerdictColour (TargetVerdict::Band band) noexcept;

    /** The source's health, shown as a coloured mark and word at the right end of the header.
        A health whose readings stand still (SourceHealth::dimsReadings: stalled, reconnecting,
        ended, error) veils the readings, bars and history, so a frozen number never looks live.
        Idle shows nothing and veils nothing: an idle source has no producer to judge, and its
        name already says why. Repaints only what changed, and nothing when nothing did. */
    void setHealth (const SourceHealth& newHealth);

    /** Clears the history and the held maxima and peaks. */
    void resetLocalHistory();

    /** What the 30 Hz timer does: copies the readings, records history, throttles repaints. */
    void refreshFromAnalyzer();

    void paint (juce::Graphics& g) override;
    void resized() override;
    void lookAndFeelChanged() override;

    /** What a refresh whose readings moved repaints: the bars, readouts and history under the
        controls, side to side. */
    static juce::Rectangle<int> readingsAreaOf (const StripLayout& layout) noexcept;

    /** Bar fraction of a level on the -59..+9 scale of every bar. */
    static float lufsToNormalized (double lufs) noexcept;
    /** Red above -14, green above -24, dark green at or below. */
    static juce::Colour getColorForLUFS (double lufs) noexcept;

    /** Where everything goes at the strip's present size, mode and channel count. */
    StripLayout getLayout() const;

    // Read-only views of the state that the timer keeps.
    const LoudnessAnalyzer* getAnalyzer() const noexcept         { return analyzer; }
    const juce::String& getSourceName() const noexcept           { return sourceName; }
    bool isStreamMode() const noexcept                           { return picker.isStreamMode(); }
    double getCurrentSampleRate() const noexcept                 { return currentSampleRate; }
    int getChannelCount() const noexcept                         { return channelCount; }
    const Readings& getCachedReadings() const noexcept           { return cachedReadings; }

    /** The break mark's text: "AD" while a break runs, "AD +3.2 LU" for the last one after it
        ended, empty before any break. */
    juce::String getBreakMarkText() const;

    /** A break louder than its programme by more than this shows in the verdict's red. */
    static constexpr double breakToleranceLu = 1.0;
    const HistoryGraph& getHistory() const noexcept              { return history; }
    const SourceHealth& getHealth() const noexcept               { return health; }

private:
    void timerCallback() override;

    /** A level scale beside a bar: its texts in a column, its ticks on the bar's edges. */
    struct Scale
    {
        juce::Rectangle<float> bar, texts;
        std::span<const int> levels;
        float fontHeight;
        juce::Justification justification;
        std::array<juce::Range<float>, 2> ticks;     // horizontal spans; an empty one is not drawn
    };

    /** The layout at the present size, kind and channel count, computed again only when one
        of them changed (which also makes the pictures stale). */
    const StripLayout& currentLayout();
    void invalidatePictures() noexcept;
    void drawPictures (juce::Graphics& g, const StripLayout& layout);
    void drawStillParts (juce::Graphics& g, const StripLayout& layout) const;
    /** The bars' wells with their names and the stereo pair's scale texts. */
    void drawWells (juce::Graphics& g, const StripLayout& layout) const;
    void drawMovingParts (juce::Graphics& g, const StripLayout& layout);
    juce::Rectangle<int> historyPictureArea (const StripLayout& layout) const noexcept;
    static void drawBackground (juce::Graphics& g, const StripLayout& layout);

    void fillBar (juce::Graphics& g, juce::Rectangle<float> bar, double value, float gradientCornerSize) const;
    double channelPeak (int bar) const noexcept;
    /** The stereo pair's scale: texts between its bars, ticked on both inner edges. */
    static Scale channelScale (const StripLayout& layout);
    static Scale loudnessScale (juce::Rectangle<float> bar, juce::Rectangle<float> texts);
    static float levelRow (const Scale& scale, int level) noexcept;
    static juce::Rectangle<float> scaleTextBox (const Scale& scale, int level) noexcept;
    static juce::Colour scaleTextColour (int level) noexcept;
    static void drawScaleTicks (juce::Graphics& g, const Scale& scale);
    static void drawScaleTexts (juce::Graphics& g, const Scale& scale);
    /** Places the texts drawn on every paint (the bars' scales and the readouts' values). */
    void layOutTexts (const StripLayout& layout);
    struct ReadoutText
    {
        juce::String value;
        juce::Colour colour;
    };
    ReadoutText readoutText (size_t readout, double value, const std::optional<TargetVerdict>& verdict) const;
    const char* readoutUnitShown (size_t readout) const noexcept;
    static void drawReadoutLabels (juce::Graphics& g, const StripLayout::Readout& boxes, float slackWidth,
                                   const char* label, const char* unit);

    void targetChosen();
    void askForCustomTarget (const juce::String& initial, const juce::String& problem);
    double markedTargetLevel() const noexcept;
    void drawHealthMark (juce::Graphics& g, const StripLayout& layout) const;
    /** Draws the break mark at the right of the name's box; returns what is left for the name. */
    juce::Rectangle<float> drawBreakMark (juce::Graphics& g, const StripLayout& layout) const;
    void followBreaks();
    void dimContent (juce::Graphics& g) const;
    static bool showsMark (const SourceHealth& h) noexcept      { return h.state != HealthState::Idle; }
    static bool dims (const SourceHealth& h) noexcept           { return showsMark (h) && h.dimsReadings(); }

    const LoudnessAnalyzer* analyzer = nullptr;
    juce::String sourceName { "Source" };

    SourcePicker picker;
    juce::Label channelConfigLabel;
    juce::Label sampleRateLabel;
    juce::ComboBox targetChoice;
    std::optional<LoudnessTarget> target;
    std::optional<LoudnessTarget> customTarget;   // the one custom entry of the choice, once given

    double currentSampleRate = 48000.0;
    int channelCount = 2;
    Readings cachedReadings;
    SourceHealth health;

    /** What the strip shows of the stream's ad breaks: an "AD" mark while one runs, and the
        last one's deviation from its programme. */
    struct BreakShown
    {
        bool inBreak = false;
        std::optional<double> lastDeltaLu;
        bool operator== (const BreakShown&) const = default;
    };
    BreakShown breakShown;
    uint64_t breaksSeen = 0;

    HistoryGraph history;
    int historyTickCounter = 0;

    int repaintTickCounter = 0;

    struct LayoutKey
    {
        int width = -1, height = -1;
        StripLayout::Options options;
        bool operator== (const LayoutKey& other) const noexcept
        {
            return width == other.width && height == other.height
                && options.isStream == other.options.isStream && options.numChannels == other.options.numChannels;
        }
    };
    LayoutKey layoutKey;
    StripLayout cachedLayout;
    juce::Path veil;                 // over the content of a strip whose readings stand still
    // The strip's rounded outline (its outer ring of pixels and its corners) is translucent: the
    // opaque pictures are shown only inside it, the outline picture only on it.
    juce::RectangleList<int> outline, inside;

    // The texts drawn on every paint, laid out again only when they change: the loudness bars'
    // scales (the texts stand over the bars' fills) and the readouts' values.
    struct ScaleText
    {
        TextLine line;
        juce::Colour colour;
    };
    std::array<std::vector<ScaleText>, 2> barScaleTexts;
    std::array<TextLine, StripLayout::numReadouts> readoutValueTexts;

    CachedLayer outlinePicture { juce::Image::ARGB };   // the panels alone, shown only on the outline
    CachedLayer stillPicture { juce::Image::RGB };      // the strip without its bars' fills, values and history curves
    CachedLayer historyPicture { juce::Image::RGB };    // the history's area of stillPicture with the curves drawn over

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MeterViewComponent)
};
