// Whole pictures of strips, kept as PNG files beside this test: any change to how a strip looks,
// down to one pixel, shows here. A drawing changed on purpose is recorded again by running this
// test with HALVARIN_RECORD_STRIP_PICTURES=1 and committing the new files.

#include "UiTestHelpers.h"
#include "tests/support/TestSupport.h"
#include "ui/MainGridComponent.h"

#include <gtest/gtest.h>

#include <cstdlib>

using halvarin::test::differingPixels;
using halvarin::test::healthOf;
using halvarin::test::publish;
using Readings = LoudnessAnalyzer::Readings;

namespace
{
    const juce::File fixtureFolder { HALVARIN_SOURCE_DIR "/tests/ui/fixtures" };
    const juce::File artefactFolder { HALVARIN_BINARY_DIR "/tests/ui/artefacts/strip_pictures" };

    struct Picture
    {
        const char* file;
        juce::Point<int> size;
        bool isStream;
        int channels;
        SourceHealth health;
    };

    /** Readings that move over 30 s of history: the short-term curve crosses -14, the momentary one
        swings, the peaks step channel by channel. */
    Readings readingsAt (int tick)
    {
        const auto swing = (double) (tick % 60) / 60.0;
        Readings r { .momentaryLufs = -30.0 + 22.0 * swing,
                     .shortTermLufs = tick % 90 < 45 ? -20.0 : -11.0,
                     .integratedLufs = -16.3,
                     .loudnessRange = 6.4,
                     .truePeakDb = -0.8,
                     .maxMomentaryLufs = -7.9,
                     .maxShortTermLufs = -10.6,
                     .peakLeftDb = -6.0,
                     .peakRightDb = -18.0 };
        for (size_t c = 0; c < r.channelPeakDb.size(); ++c)
            r.channelPeakDb[c] = -3.0 - 7.0 * (double) c;
        return r;
    }

    /** A strip as the grid builds one: kind first, then its bounds, its labels and its readings. */
    juce::Image render (const Picture& p)
    {
        LoudnessAnalyzer analyzer;
        MeterViewComponent strip;
        strip.setSourceName (p.isStream ? "Stream #2 http://127.0.0.1/live/index.m3u8" : "Studio Mic #1");
        strip.setSourceType (p.isStream);
        strip.setAvailableDevices ({ "Studio Mic", "Line In" });
        strip.setCurrentDevice ("Studio Mic");
        strip.setSize (p.size.x, p.size.y);
        strip.setChannelCount (p.channels);
        strip.setChannelConfig (p.channels == 2 ? "STEREO" : juce::String (p.channels) + "ch");
        strip.setSampleRate (p.isStream ? 44100.0 : 48000.0);
        strip.setAnalyzer (&analyzer);

        for (int tick = 0; tick < 900; ++tick)
        {
            publish (analyzer, readingsAt (tick));
            strip.refreshFromAnalyzer();
        }
        strip.setHealth (p.health);

        // Opaque, on the grid's background as in the window: a PNG keeps opaque pixels exactly,
        // where the anti-aliased edges of a transparent picture would round.
        juce::Image image (juce::Image::RGB, strip.getWidth(), strip.getHeight(), false);
        juce::Graphics g (image);
        g.fillAll (MainGridComponent::gridBackgroundColour);
        strip.paintEntireComponent (g, true);
        return image;
    }

    bool writePng (const juce::Image& image, const juce::File& file)
    {
        file.getParentDirectory().createDirectory();
        file.deleteFile();
        juce::FileOutputStream out (file);
        return out.openedOk() && juce::PNGImageFormat().writeImageToStream (image, out);
    }
}

// The software renderer, the fonts and the integer positions are the same on every run in this
// process, so the pictures must match exactly: a pixel that moved is a change someone can see.
TEST (StripPictures, StripsLookAsRecorded)
{
    const Picture pictures[] = {
        { "strip_full_device_886x554.png",   { 886, 554 }, false, 2, healthOf (HealthState::Live) },
        { "strip_full_device_440x274.png",   { 440, 274 }, false, 2, healthOf (HealthState::Silent) },
        { "strip_full_stream_440x274.png",   { 440, 274 }, true,  2, healthOf (HealthState::Reconnecting, 2) },
        { "strip_full_stream_6ch_886x554.png", { 886, 554 }, true, 6, healthOf (HealthState::Connecting) },
        { "strip_compact_device_217x134.png", { 217, 134 }, false, 6, healthOf (HealthState::Error, 0, "Open failed (err=-5)") },
        { "strip_compact_stream_291x181.png", { 291, 181 }, true,  2, healthOf (HealthState::Live) },
        { "strip_compact_device_291x181.png", { 291, 181 }, false, 8, healthOf (HealthState::Stalled) },
        { "strip_compact_stream_217x134.png", { 217, 134 }, true,  2, healthOf (HealthState::Ended) },
    };
    const bool recording = std::getenv ("HALVARIN_RECORD_STRIP_PICTURES") != nullptr;

    for (const auto& p : pictures)
    {
        SCOPED_TRACE (p.file);
        const auto image = render (p);
        const auto fixture = fixtureFolder.getChildFile (p.file);

        if (recording)
        {
            ASSERT_TRUE (writePng (image, fixture));
            continue;
        }

        const auto recorded = juce::ImageFileFormat::loadFrom (fixture);
        ASSERT_TRUE (recorded.isValid()) << "no picture at " << fixture.getFullPathName();

        const auto differing = differingPixels (image, recorded);
        if (differing != 0)
            writePng (image, artefactFolder.getChildFile (p.file));
        EXPECT_EQ (differing, 0) << "pixels differ; this run's picture: " << artefactFolder.getChildFile (p.file).getFullPathName();
    }
}
