#pragma once

// The real application's window as the end-to-end tests read it: where the grid puts each strip,
// and how far a region of a screenshot is from the same region of a strip rendered in this
// process (the app uses the same software renderer, fonts and integer positions).

#include "Pictures.h"
#include "RunningApp.h"
#include "TestSupport.h"
#include "analysis/LoudnessAnalyzer.h"
#include "ui/MainGridComponent.h"
#include "ui/MeterViewComponent.h"

#include <functional>

namespace halvarin::test
{
    /** Pixels that differ between a screenshot region and a reference region, counted only where
        either carries ink (differs from the background). */
    struct Difference
    {
        int ink = 0, differing = 0;

        /** The same text: at most a handful of pixels apart. */
        bool isSame() const noexcept   { return ink > 0 && differing <= 2 + ink / 200; }

        void add (Difference other)     { ink += other.ink; differing += other.differing; }
    };

    /** A region that does not fit counts as everything differing. */
    inline Difference compareRegions (const juce::Image& shot, juce::Rectangle<int> shotRegion,
                                      const juce::Image& reference, juce::Rectangle<int> referenceRegion,
                                      juce::Colour background)
    {
        if (! shot.getBounds().contains (shotRegion) || ! reference.getBounds().contains (referenceRegion)
             || shotRegion.getWidth() != referenceRegion.getWidth() || shotRegion.getHeight() != referenceRegion.getHeight())
            return { 1, 1 << 20 };

        Difference d;
        for (int y = 0; y < shotRegion.getHeight(); ++y)
        {
            for (int x = 0; x < shotRegion.getWidth(); ++x)
            {
                const auto a = shot.getPixelAt (shotRegion.getX() + x, shotRegion.getY() + y);
                const auto b = reference.getPixelAt (referenceRegion.getX() + x, referenceRegion.getY() + y);
                if (colourNear (a, background, 6) && colourNear (b, background, 6))
                    continue;
                ++d.ink;
                if (! colourNear (a, b, 4))
                    ++d.differing;
            }
        }
        return d;
    }

    /** What a strip should show: its name, one level for every reading, for a stream its
        channel and rate labels (left as the strip has them when empty or 0), and its health. */
    struct StripShown
    {
        juce::String name;
        double loudness = -70.0;
        bool stream = false;
        juce::String channels;
        double sampleRate = 0.0;
        SourceHealth health {};
    };

    /** A strip of this size rendered in this process as the app should show it. */
    inline juce::Image referenceStrip (int width, int height, const StripShown& shown)
    {
        LoudnessAnalyzer analyzer;
        MeterViewComponent strip;
        strip.setSize (width, height);
        strip.setSourceName (shown.name);
        strip.setSourceType (shown.stream);
        if (shown.channels.isNotEmpty())
            strip.setChannelConfig (shown.channels);
        strip.setSampleRate (shown.sampleRate);
        strip.setAnalyzer (&analyzer);
        const auto level = shown.loudness;
        analyzer.publishReadings ({ .momentaryLufs = level, .shortTermLufs = level, .integratedLufs = level,
                                    .maxMomentaryLufs = level, .maxShortTermLufs = level,
                                    .peakLeftDb = level, .peakRightDb = level });
        strip.refreshFromAnalyzer();
        strip.setHealth (shown.health);
        return renderComponent (strip);
    }

    inline const juce::Point<int> defaultWindow { 900, 650 };

    /** Where the grid of a window of this size puts strip `index` of `count`, inside the window. */
    inline juce::Rectangle<int> cellOf (int index, int count, juce::Point<int> window = defaultWindow)
    {
        return MainGridComponent::stripBounds ({ window.x, window.y }, index, count);
    }

    /** Polls the window (cheaply) until it shows what `shows` accepts, then takes an ImageMagick
        screenshot of the screen, keeps it under `name` and checks that too. A screenshot that no
        longer shows it (a reading that moved in between) is kept as `name`_unsteady and the
        wait goes on until the time-out. */
    inline bool waitUntilShown (const RunningApp& app, const juce::String& name,
                                const std::function<bool (const juce::Image&)>& shows, int timeoutMs, int pollMs = 400)
    {
        const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
        const auto remainingMs = [&] { return juce::jmax (0, (int) (deadline - juce::Time::getMillisecondCounter())); };

        for (;;)
        {
            waitUntil ([&] { const auto image = app.grab(); return image.isValid() && shows (image); }, remainingMs(), pollMs);
            const auto shot = app.screenshot (name);
            if (shot.isValid() && shows (shot))
                return true;

            if (remainingMs() == 0)
                return false;

            const auto kept = app.getScreenshotFolder().getChildFile (name + ".png");
            kept.copyFileTo (kept.getSiblingFile (name + "_unsteady.png"));
        }
    }
}
