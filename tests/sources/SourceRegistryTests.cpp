#include "sources/SourceRegistry.h"
#include "tests/support/AlsaTestDevice.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>

using halvarin::test::AlsaTestDevice;
// The devices deliver in real time, but a loaded machine may run their threads late: tests
// wait for what the readings must show (the checks after it tell what went wrong).
using halvarin::test::waitUntil;

namespace
{
    constexpr double noValue = LoudnessAnalyzer::noValue;

    bool near (double reading, double expected, double tolerance = 0.1)
    {
        return std::abs (reading - expected) <= tolerance;
    }

    const LoudnessAnalyzer& analyzerOf (const SourceRegistry& registry, int index)
    {
        return registry.getSource (index)->getAnalyzer();
    }
}

// A stereo sine at -23 dBFS in both channels reads -23 LUFS; a mono one 3 dB less (one channel).
// The six-channel device is measured whole: -20 dBFS in L R C and in the surrounds (weight 1.41),
// LFE left out, reads -20 + 10 log10 ((3 + 2 * 1.41) / 2) = -15.36 LUFS.
TEST (SourceRegistry, DeviceSourcesMeasureTheirOwnDeviceSideBySide)
{
    // The unopenable device is JUCE's default input here, so no source opens another's device on the way.
    AlsaTestDevice devices ({ { "Halvarin Unplugged", -23.0, 2, 48000, 1000.0, false },
                              { "Halvarin Stereo", -23.0, 2, 48000 },
                              { "Halvarin Mono", -30.0, 1, 44100 },
                              { "Halvarin Six", -20.0, 6, 48000 } });
    SourceRegistry registry;

    for (int i = 0; i < 3; ++i)
        ASSERT_EQ (registry.addDeviceSource (devices.getName (i + 1)), i);

    struct Expected { const char* config; double rate; uint32_t channels; double loudness; double peak; };
    const Expected expected[] = { { "STEREO", 48000.0, 2, -23.0,  -23.0 },
                                  { "MONO",   44100.0, 1, -33.01, -30.0 },
                                  { "5.1",    48000.0, 6, -15.36, -20.0 } };

    // Until the 3 s short-term window is full of audio.
    waitUntil ([&] {
        for (int i = 0; i < 3; ++i)
            if (! near (analyzerOf (registry, i).getReadings().shortTermLufs, expected[i].loudness))
                return false;
        return true;
    });

    for (int i = 0; i < 3; ++i)
    {
        SCOPED_TRACE (devices.getName (i + 1));
        const auto& source = *registry.getSource (i);
        const auto& a = source.getAnalyzer();
        EXPECT_EQ (source.getType(), SourceType::Device);
        EXPECT_TRUE (source.isActive());
        EXPECT_EQ (source.getName(), devices.getName (i + 1));
        EXPECT_EQ (registry.getChannelConfigString (i), expected[i].config);
        EXPECT_EQ (registry.getCurrentSampleRate (i), expected[i].rate);
        EXPECT_EQ (a.getSampleRate(), (uint32_t) expected[i].rate);
        EXPECT_EQ (a.getNumChannels(), expected[i].channels);
        EXPECT_NEAR (a.getReadings().momentaryLufs, expected[i].loudness, 0.1);
        EXPECT_NEAR (a.getReadings().shortTermLufs, expected[i].loudness, 0.1);
        // 1 kHz at 44.1 kHz misses the crest by at most 0.003 dB.
        EXPECT_NEAR (a.getReadings().peakLeftDb, expected[i].peak, 0.01);
        EXPECT_NEAR (a.getReadings().peakRightDb, expected[i].peak, 0.01);
    }

    EXPECT_EQ (analyzerOf (registry, 1).getReadings().peakLeftDb, analyzerOf (registry, 1).getReadings().peakRightDb);

    // Removing source 0 of three: the others move down one index and keep measuring.
    const auto* formerSecond = registry.getSource (1);
    const auto* formerThird = registry.getSource (2);
    registry.removeSource (0);
    ASSERT_EQ (registry.getSourceCount(), 2);
    EXPECT_EQ (registry.getSource (0), formerSecond);
    EXPECT_EQ (registry.getSource (1), formerThird);
    EXPECT_EQ (registry.getSource (0)->getName(), devices.getName (2));
    EXPECT_EQ (registry.getSource (1)->getName(), devices.getName (3));

    registry.resetMeasurement (0);
    registry.resetMeasurement (1);
    waitUntil ([&] { return near (analyzerOf (registry, 0).getReadings().momentaryLufs, -33.01)
                            && near (analyzerOf (registry, 1).getReadings().momentaryLufs, -15.36); });
    EXPECT_NEAR (analyzerOf (registry, 0).getReadings().momentaryLufs, -33.01, 0.1);
    EXPECT_NEAR (analyzerOf (registry, 1).getReadings().momentaryLufs, -15.36, 0.1);
}

TEST (SourceRegistry, ChannelDescriptionFollowsTheDevice)
{
    // A device with more than eight inputs is measured on its first eight.
    struct Case { int channels; const char* text; uint32_t measured; };
    const Case cases[] = { { 1, "MONO", 1 }, { 2, "STEREO", 2 }, { 3, "3ch", 3 }, { 4, "4ch", 4 }, { 6, "5.1", 6 },
                           { 8, "7.1", 8 }, { 10, "7.1", 8 } };

    std::vector<AlsaTestDevice::Setup> setups;
    for (const auto& c : cases)
        setups.push_back ({ "Halvarin " + juce::String (c.channels) + " channels", -20.0, c.channels });
    AlsaTestDevice devices (setups);

    SourceRegistry registry;
    for (int i = 0; i < (int) setups.size(); ++i)
    {
        registry.addDeviceSource (devices.getName (i));
        EXPECT_EQ (registry.getChannelConfigString (i), cases[i].text) << cases[i].channels;
        EXPECT_EQ (analyzerOf (registry, i).getNumChannels(), cases[i].measured);
    }
}

namespace
{
    // A programme that repeats every 400 ms: 200 ms of a 1 kHz sine at each channel's level, 200 ms
    // 10 dB lower. Every 400 ms window holds one whole period, so momentary and integrated loudness
    // do not depend on where the capture starts, and any lost or repeated audio would move them.
    juce::File makeProgramme (const halvarin::test::TempDir& dir, const std::vector<double>& levels)
    {
        juce::StringArray channels;
        for (auto level : levels)
            channels.add (juce::String (std::pow (10.0, level / 20.0), 6)
                          + "*sin(2*PI*1000*t)*if(lt(mod(t\\,0.4)\\,0.2)\\,1\\,0.31622777)");

        const auto file = dir / ("programme" + juce::String ((int) levels.size()) + ".f32");
        juce::String output;
        const auto result = halvarin::test::run ({ "ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                                   "aevalsrc=" + channels.joinIntoString ("|") + ":s=48000:d=8",
                                                   "-f", "f32le", file.getFullPathName() }, 60000, &output);
        EXPECT_EQ (result, 0) << output;
        return file;
    }

    // ffmpeg's ebur128 on the programme. Its 7.1 weighs the rear pair 1.41 as well; BS.1770 weighs
    // speakers at +-135 degrees 1.0, so the rear pair is named as front-of-centre pair (weight 1.0).
    double ffmpegIntegrated (const halvarin::test::TempDir& dir, const juce::File& programme, int channels)
    {
        const auto log = dir / "integrated.txt";
        juce::String output;
        halvarin::test::run ({ "ffmpeg", "-hide_banner", "-f", "f32le", "-ar", "48000", "-ch_layout",
                               channels == 6 ? "5.1" : "FL+FR+FC+LFE+FLC+FRC+SL+SR", "-i", programme.getFullPathName(),
                               "-af", "ebur128=metadata=1,ametadata=mode=print:key=lavfi.r128.I:file=" + log.getFullPathName(),
                               "-f", "null", "-" }, 60000, &output);
        const auto lines = juce::StringArray::fromLines (log.loadFileAsString().trim());
        return lines.isEmpty() ? 0.0 : lines[lines.size() - 1].fromFirstOccurrenceOf ("=", false, false).getDoubleValue();
    }
}

// Every channel of a 5.1 and a 7.1 device in its place and weight: the reading is ffmpeg's on the
// same programme, and every channel's sample peak keeps its level. A ten-channel device is
// measured on its first eight, which carry the 7.1 programme (its last two are loud).
TEST (SourceRegistry, MultichannelDevicesReadWhatFfmpegReadsOnTheSameProgramme)
{
    const std::vector<double> levels { -30, -27, -24, -10, -36, -33, -26, -29, -6, -6 };
    const halvarin::test::TempDir dir;

    struct Case { int channels; const char* text; int reference; };
    const Case cases[] = { { 6, "5.1", 6 }, { 8, "7.1", 8 }, { 10, "7.1", 8 } };

    std::vector<AlsaTestDevice::Setup> setups;
    std::map<int, double> reference;
    for (const auto& c : cases)
    {
        const std::vector<double> channelLevels (levels.begin(), levels.begin() + c.channels);
        const auto programme = makeProgramme (dir, channelLevels);
        if (c.channels == c.reference)
            reference[c.channels] = ffmpegIntegrated (dir, programme, c.channels);
        setups.push_back ({ "Halvarin " + juce::String (c.channels), -23.0, c.channels, 48000, 1000.0, true, channelLevels, programme });
    }

    ASSERT_LT (reference[6], -10.0);
    ASSERT_LT (reference[8], -10.0);
    AlsaTestDevice devices (setups);
    SourceRegistry registry;
    for (int i = 0; i < (int) std::size (cases); ++i)
        registry.addDeviceSource (devices.getName (i));

    waitUntil ([&] {
        for (int i = 0; i < (int) std::size (cases); ++i)
            if (! near (analyzerOf (registry, i).getReadings().integratedLufs, reference[cases[i].reference]))
                return false;
        return true;
    });

    for (int i = 0; i < (int) std::size (cases); ++i)
    {
        SCOPED_TRACE (devices.getName (i));
        const auto& a = analyzerOf (registry, i);
        const auto expected = reference[cases[i].reference];
        EXPECT_EQ (registry.getChannelConfigString (i), cases[i].text);
        EXPECT_EQ (a.getNumChannels(), (uint32_t) cases[i].reference);
        EXPECT_NEAR (a.getReadings().integratedLufs, expected, 0.1);
        EXPECT_NEAR (a.getReadings().momentaryLufs, expected, 0.1);

        // All channels switch level together, so each block's peaks keep the channels' differences.
        for (int c = 1; c < cases[i].reference; ++c)
            EXPECT_NEAR (a.getReadings().channelPeakDb[c] - a.getReadings().channelPeakDb[0], levels[(size_t) c] - levels[0], 0.05)
                << "channel " << c;
        EXPECT_EQ (a.getReadings().peakLeftDb, a.getReadings().channelPeakDb[0]);
        EXPECT_EQ (a.getReadings().peakRightDb, a.getReadings().channelPeakDb[1]);
    }
}

TEST (SourceRegistry, ChangeSourceDeviceOnTheSameDeviceStartsAfresh)
{
    AlsaTestDevice devices ({ { "Halvarin Stereo", -23.0 } });
    SourceRegistry registry;
    registry.addDeviceSource (devices.getName (0));

    // A full 400 ms gating block and the 50th block (about 533 ms at 48 kHz) behind it.
    const auto* before = &registry.getSource (0)->getAnalyzer();
    waitUntil ([&] { return near (before->getReadings().integratedLufs, -23.0, 0.2) && near (before->getReadings().truePeakDb, -23.0, 0.2); });
    ASSERT_NEAR (before->getReadings().integratedLufs, -23.0, 0.2);
    ASSERT_NEAR (before->getReadings().truePeakDb, -23.0, 0.2);

    ASSERT_TRUE (registry.changeSourceDevice (0, devices.getName (0)));

    // At most a few blocks have been measured since the reopen: the 400 ms gating block,
    // the 50th block and the 3 s window lie ahead, so these still hold their initial values.
    const auto& after = analyzerOf (registry, 0);
    EXPECT_NE (&after, before);
    EXPECT_EQ (after.getReadings().integratedLufs, noValue);
    EXPECT_EQ (after.getReadings().truePeakDb, noValue);
    EXPECT_EQ (after.getReadings().loudnessRange, 0.0);
    EXPECT_LT (after.getReadings().maxShortTermLufs, -30.0);
    EXPECT_TRUE (registry.getSource (0)->isActive());
    EXPECT_EQ (registry.getSource (0)->getName(), devices.getName (0));

    waitUntil ([&] { return near (after.getReadings().momentaryLufs, -23.0); });
    EXPECT_NEAR (after.getReadings().momentaryLufs, -23.0, 0.1);
}

TEST (SourceRegistry, ChangeSourceTypeRoundTripEndsOnTheDefaultInput)
{
    AlsaTestDevice devices ({ { "Halvarin Default", -23.0 }, { "Halvarin Other", -30.0, 1 } }, 0);
    SourceRegistry registry;
    registry.addDeviceSource (devices.getName (1));

    const auto* running = &registry.getSource (0)->getAnalyzer();
    EXPECT_FALSE (registry.changeSourceType (0, SourceType::Device));
    EXPECT_EQ (&registry.getSource (0)->getAnalyzer(), running);
    EXPECT_TRUE (registry.getSource (0)->isActive());
    waitUntil ([&] { return near (running->getReadings().momentaryLufs, -33.01); });
    EXPECT_NEAR (running->getReadings().momentaryLufs, -33.01, 0.1);

    ASSERT_TRUE (registry.changeSourceType (0, SourceType::Stream));
    const auto& stream = *registry.getSource (0);
    EXPECT_EQ (stream.getType(), SourceType::Stream);
    EXPECT_FALSE (stream.isActive());
    EXPECT_EQ (stream.getName(), "Stream (no URL)");
    EXPECT_EQ (stream.observe().phase, ProducerPhase::Idle) << "the device was let go";
    EXPECT_EQ (stream.observe().framesDelivered, 0u);
    EXPECT_NE (&stream.getAnalyzer(), running);
    EXPECT_FALSE (stream.getAnalyzer().isReady());
    EXPECT_EQ (registry.getChannelConfigString (0), "NONE");
    EXPECT_EQ (registry.getCurrentSampleRate (0), 0.0);
    EXPECT_FALSE (registry.changeSourceType (0, SourceType::Stream));

    ASSERT_TRUE (registry.changeSourceType (0, SourceType::Device));
    EXPECT_EQ (registry.getSource (0)->getName(), devices.getDefaultName());
    EXPECT_TRUE (registry.getSource (0)->isActive());
    EXPECT_EQ (registry.getChannelConfigString (0), "STEREO");
    waitUntil ([&] { return near (analyzerOf (registry, 0).getReadings().momentaryLufs, -23.0); });
    EXPECT_NEAR (analyzerOf (registry, 0).getReadings().momentaryLufs, -23.0, 0.1);
}

// The first listed device is JUCE's default input; here it is listed but cannot be opened,
// so an empty name, a name no device has and that device itself all leave "No Device".
// Nothing crashes, and the source already running keeps measuring.
TEST (SourceRegistry, UnopenableDevicesGiveNoDeviceWhileOthersKeepMeasuring)
{
    AlsaTestDevice devices ({ { "Halvarin Unplugged", -23.0, 2, 48000, 1000.0, false },
                              { "Halvarin Stereo", -23.0 } });
    SourceRegistry registry;
    registry.addDeviceSource (devices.getName (1));
    ASSERT_TRUE (registry.getSource (0)->isActive());

    for (const auto& name : { devices.getName (0), juce::String ("Halvarin No Such Device"), juce::String() })
    {
        SCOPED_TRACE (name);
        const auto index = registry.addDeviceSource (name);
        const auto& source = *registry.getSource (index);
        EXPECT_FALSE (source.isActive());
        EXPECT_EQ (source.getName(), "No Device");
        EXPECT_EQ (registry.getChannelConfigString (index), "NONE");
        EXPECT_EQ (registry.getCurrentSampleRate (index), 0.0);
        EXPECT_FALSE (source.getAnalyzer().isReady());
    }

    ASSERT_TRUE (registry.changeSourceDevice (1, devices.getName (0)));
    EXPECT_EQ (registry.getSource (1)->getName(), "No Device");

    registry.resetMeasurement (0);
    waitUntil ([&] { return near (analyzerOf (registry, 0).getReadings().momentaryLufs, -23.0); });
    EXPECT_TRUE (registry.getSource (0)->isActive());
    EXPECT_NEAR (analyzerOf (registry, 0).getReadings().momentaryLufs, -23.0, 0.1);

    // A source left without a device can still be moved to a working one.
    registry.removeSource (0);
    ASSERT_TRUE (registry.changeSourceDevice (2, devices.getName (1)));
    EXPECT_TRUE (registry.getSource (2)->isActive());
    EXPECT_EQ (registry.getChannelConfigString (2), "STEREO");
}

TEST (SourceRegistry, BadIndexesDoNothing)
{
    AlsaTestDevice devices ({ { "Halvarin Stereo", -23.0 } });
    SourceRegistry registry;
    registry.addDeviceSource (devices.getName (0));
    const auto& constRegistry = registry;

    for (const int index : { -1, 1, 42 })
    {
        SCOPED_TRACE (index);
        EXPECT_EQ (registry.getSource (index), nullptr);
        EXPECT_EQ (constRegistry.getSource (index), nullptr);
        EXPECT_FALSE (registry.changeSourceType (index, SourceType::Stream));
        EXPECT_FALSE (registry.changeSourceDevice (index, devices.getName (0)));
        EXPECT_EQ (registry.getChannelConfigString (index), "NONE");
        EXPECT_EQ (registry.getCurrentSampleRate (index), 0.0);
        registry.removeSource (index);
        EXPECT_EQ (registry.getSourceCount(), 1);
    }

    EXPECT_TRUE (registry.getSource (0)->isActive());
}

TEST (SourceRegistry, ListsTheTestDevicesByDescription)
{
    AlsaTestDevice devices ({ { "Halvarin Listed A", -23.0 }, { "Halvarin Listed B", -23.0, 1 } });
    const SourceRegistry registry;

    const auto inputs = registry.getAvailableInputDevices();
    EXPECT_TRUE (inputs.contains (devices.getName (0)));
    EXPECT_TRUE (inputs.contains (devices.getName (1)));
    EXPECT_TRUE (registry.getAvailableDeviceTypes().contains ("ALSA"));
}
