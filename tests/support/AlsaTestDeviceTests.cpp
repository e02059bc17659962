#include "tests/support/AlsaTestDevice.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

using halvarin::test::AlsaTestDevice;

namespace
{
    // Sample peak of every channel of a raw interleaved float recording, in dBFS.
    std::vector<double> channelPeaks (const juce::File& recording, int channels)
    {
        juce::MemoryBlock bytes;
        recording.loadFileAsData (bytes);
        std::vector<float> samples (bytes.getSize() / sizeof (float));
        std::memcpy (samples.data(), bytes.getData(), samples.size() * sizeof (float));

        std::vector<double> peaks ((size_t) channels, 0.0);
        for (size_t i = 0; i < samples.size(); ++i)
            peaks[i % (size_t) channels] = std::max (peaks[i % (size_t) channels], (double) std::abs (samples[i]));

        for (auto& p : peaks)
            p = p > 0.0 ? 20.0 * std::log10 (p) : -200.0;
        return peaks;
    }
}

// A level of its own on every channel shows a channel that comes out in another's place. The
// capture is closed and reopened in between, as JUCE does while it probes and opens a device:
// whatever one open leaves in the pipe, the next must still start on a whole frame.
TEST (AlsaTestDevice, EveryChannelKeepsItsOwnLevelAcrossOpens)
{
    for (const int channels : { 6, 8 })
    {
        SCOPED_TRACE (juce::String (channels) + " channels");
        std::vector<double> levels;
        for (int c = 0; c < channels; ++c)
            levels.push_back (-40.0 + 4.0 * ((c * 5) % channels));   // all different, not in order

        AlsaTestDevice devices ({ { "Halvarin Levels", -23.0, channels, 48000, 1000.0, true, levels } });
        const halvarin::test::TempDir dir;

        for (int take = 0; take < 3; ++take)
        {
            const auto recording = dir / ("take" + juce::String (take) + ".f32");
            juce::String output;
            ASSERT_EQ (halvarin::test::run ({ "arecord", "-q", "-D", devices.getPcmId (0), "-c", juce::String (channels),
                                              "-r", "48000", "-f", "FLOAT_LE", "-t", "raw", "-s", juce::String (4800 + 997 * take),
                                              recording.getFullPathName() }, 20000, &output), 0) << output;

            const auto peaks = channelPeaks (recording, channels);
            for (int c = 0; c < channels; ++c)
                EXPECT_NEAR (peaks[(size_t) c], levels[(size_t) c], 0.01) << "take " << take << ", channel " << c;
        }
    }
}
