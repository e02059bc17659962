#pragma once

#include "analysis/LoudnessAnalyzer.h"
#include "tests/support/Pictures.h"
#include "ui/MeterViewComponent.h"
#include "ui/SourcePicker.h"
#include "ui/StripLayout.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <ostream>
#include <stdexcept>
#include <string>
#include <typeinfo>

namespace juce
{
    // Readable rectangles in test failures.
    inline void PrintTo (const Rectangle<int>& r, std::ostream* os)    { *os << "(" << r.toString() << ")"; }
}

namespace halvarin::test
{
    /** A health as the registry would judge it. */
    inline SourceHealth healthOf (HealthState state, int attempt = 0, const juce::String& errorText = {})
    {
        SourceHealth h;
        h.state = state;
        h.reconnectAttempt = attempt;
        h.errorText = errorText;
        return h;
    }

    /** The first descendant of a component (depth first) with a component ID; null when none. */
    inline juce::Component* findDescendant (juce::Component& parent, const juce::String& id)
    {
        for (auto* child : parent.getChildren())
        {
            if (child->getComponentID() == id)
                return child;
            if (auto* found = findDescendant (*child, id))
                return found;
        }
        return nullptr;
    }

    /** The descendant with a component ID, as the type it is; a missing or mistyped one throws,
        which fails the test that asked. */
    template <typename ComponentType>
    ComponentType& findChild (juce::Component& parent, const juce::String& id)
    {
        if (auto* found = dynamic_cast<ComponentType*> (findDescendant (parent, id)))
            return *found;
        throw std::out_of_range ("no " + std::string (typeid (ComponentType).name()) + " \"" + id.toStdString() + "\"");
    }

    /** A descendant's bounds in an ancestor's coordinates. */
    inline juce::Rectangle<int> boundsIn (juce::Component& ancestor, juce::Component& descendant)
    {
        return ancestor.getLocalArea (&descendant, descendant.getLocalBounds());
    }

    /** The controls a user sees on a strip, found as its children. */
    struct StripControls
    {
        explicit StripControls (MeterViewComponent& strip)
            : sourceType (findChild<juce::ComboBox> (strip, SourcePicker::sourceTypeId)),
              device (findChild<juce::ComboBox> (strip, SourcePicker::deviceId)),
              url (findChild<juce::TextEditor> (strip, SourcePicker::urlId)),
              connect (findChild<juce::TextButton> (strip, SourcePicker::connectId)),
              channelConfig (findChild<juce::Label> (strip, MeterViewComponent::channelConfigId)),
              sampleRate (findChild<juce::Label> (strip, MeterViewComponent::sampleRateId))
        {
        }

        juce::ComboBox& sourceType;
        juce::ComboBox& device;
        juce::TextEditor& url;
        juce::TextButton& connect;
        juce::Label& channelConfig;
        juce::Label& sampleRate;
    };

    inline StripControls controlsOf (MeterViewComponent& strip)    { return StripControls (strip); }

    /** A left click on a button, pressed and released over its centre, handled at once (where
        triggerClick waits for the message loop). */
    inline void click (juce::Button& button)
    {
        const auto centre = button.getLocalBounds().getCentre().toFloat();
        const auto now = juce::Time::getCurrentTime();
        const juce::MouseEvent event (juce::Desktop::getInstance().getMainMouseSource(), centre, juce::ModifierKeys::leftButtonModifier,
                                      juce::MouseInputSource::defaultPressure, juce::MouseInputSource::defaultOrientation,
                                      juce::MouseInputSource::defaultRotation, juce::MouseInputSource::defaultTiltX,
                                      juce::MouseInputSource::defaultTiltY, &button, &button, now, centre, now, 1, false);
        auto& component = static_cast<juce::Component&> (button);
        component.mouseDown (event);
        component.mouseUp (event);
    }

    /** Writes readings into an analyzer's published fields, as its measuring thread would. */
    /** Pixels that differ between two images; every pixel when their sizes differ. */
    inline int differingPixels (const juce::Image& a, const juce::Image& b)
    {
        if (a.getBounds() != b.getBounds())
            return a.getWidth() * a.getHeight();

        int count = 0;
        for (int y = 0; y < a.getHeight(); ++y)
            for (int x = 0; x < a.getWidth(); ++x)
                count += a.getPixelAt (x, y) != b.getPixelAt (x, y) ? 1 : 0;
        return count;
    }

    inline void publish (LoudnessAnalyzer& analyzer, const LoudnessAnalyzer::Readings& r)
    {
        analyzer.publishReadings (r);
    }

    /** Where a stereo device strip of a given size puts its drawings, from the strip's own layout. */
    struct StripGeometry
    {
        explicit StripGeometry (juce::Rectangle<float> bounds)
            : layout (StripLayout::compute ((int) bounds.getWidth(), (int) bounds.getHeight(), {}))
        {
            leftChannelBar = layout.channelBars[0].bar;
            rightChannelBar = layout.channelBars[1].bar;
            momentaryBar = layout.momentaryBar;
            shortTermBar = layout.shortTermBar;
            history = layout.history;
        }

        /** The box that the value of readout 0..6 is drawn in; empty when the strip leaves it out. */
        juce::Rectangle<int> readoutValueBox (int index) const
        {
            const auto& readout = layout.readouts[(size_t) index];
            if (! readout.shown)
                return {};

            return readout.value.expanded (layout.readoutSlack(), 1.0f).getSmallestIntegerContainer();
        }

        static float rowOf (juce::Rectangle<float> bar, double level)
        {
            return bar.getBottom() - bar.getHeight() * MeterViewComponent::lufsToNormalized (level);
        }

        StripLayout layout;
        juce::Rectangle<float> leftChannelBar, rightChannelBar, momentaryBar, shortTermBar, history;
    };
}
