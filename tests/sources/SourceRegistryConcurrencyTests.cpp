#include "sources/SourceRegistry.h"
#include "tests/support/AlsaTestDevice.h"

#include <gtest/gtest.h>

using halvarin::test::AlsaTestDevice;

// Every registry operation on the message thread while the devices' audio threads measure:
// callbacks leave their devices and devices close before the analyzers they feed are replaced.
TEST (SourceRegistryConcurrency, AddChangeRemoveWhileDevicesDeliverAudio)
{
    AlsaTestDevice devices ({ { "Halvarin A", -23.0 }, { "Halvarin B", -30.0, 1, 44100 },
                              { "Halvarin C", -20.0, 6 }, { "Halvarin D", -18.0 } },
                            3);
    SourceRegistry registry;

    double readingsSeen = 0.0;
    const auto readEverything = [&]
    {
        for (int i = 0; i < registry.getSourceCount(); ++i)
        {
            const auto& a = registry.getSource (i)->getAnalyzer();
            readingsSeen += a.getReadings().momentaryLufs + a.getReadings().shortTermLufs + a.getReadings().peakLeftDb
                          + a.getReadings().peakRightDb + a.getReadings().maxMomentaryLufs;
            readingsSeen += registry.getCurrentSampleRate (i) + registry.getChannelConfigString (i).length();
        }
        juce::Thread::sleep (15);
    };

    for (int cycle = 0; cycle < 4; ++cycle)
    {
        registry.addDeviceSource (devices.getName (0));
        registry.addDeviceSource (devices.getName (1));
        registry.addDeviceSource (devices.getName (2));
        readEverything();

        registry.changeSourceDevice (0, devices.getName (0));
        readEverything();
        registry.changeSourceDevice (1, devices.getName (2));
        registry.changeSourceDevice (2, devices.getName (1));
        readEverything();
        registry.changeSourceType (1, SourceType::Stream);
        readEverything();
        registry.changeSourceType (1, SourceType::Device);   // the default input
        readEverything();
        registry.resetMeasurement (2);
        registry.removeSource (0);
        readEverything();
        registry.removeSource (registry.getSourceCount() - 1);
        readEverything();
    }

    // Each cycle leaves one source behind; they all still measure.
    ASSERT_EQ (registry.getSourceCount(), 4);
    const auto allMeasuring = [&]
    {
        for (int i = 0; i < registry.getSourceCount(); ++i)
            if (registry.getSource (i)->getAnalyzer().getReadings().momentaryLufs <= -40.0)
                return false;
        return true;
    };
    for (int waited = 0; waited < 20000 && ! allMeasuring(); waited += 20)
        juce::Thread::sleep (20);

    for (int i = 0; i < registry.getSourceCount(); ++i)
    {
        EXPECT_TRUE (registry.getSource (i)->isActive());
        EXPECT_GT (registry.getSource (i)->getAnalyzer().getReadings().momentaryLufs, -40.0) << i;
    }
    EXPECT_NE (readingsSeen, 0.0);
}
