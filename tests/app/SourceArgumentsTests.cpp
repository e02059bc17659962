#include "app/monitor/SourceArguments.h"
#include "sources/SourceRegistry.h"
#include "tests/support/AlsaTestDevice.h"
#include "tests/support/MediaMaker.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace halvarin::test;

namespace
{
    /** Restores the working directory when it goes. */
    struct WorkingDirectory
    {
        explicit WorkingDirectory (const juce::File& folder) { folder.setAsCurrentWorkingDirectory(); }
        ~WorkingDirectory() { previous.setAsCurrentWorkingDirectory(); }

        const juce::File previous = juce::File::getCurrentWorkingDirectory();
    };
}

// Every kind of SOURCE lands at its 1-based place with the right producer and published name,
// and a relative media path is measured from the folder it was given in.
TEST (SourceArguments, AddsEveryKindInOrderUnderItsPublishedName)
{
    TempDir dir { "source_arguments" };
    const auto media = dir / "programme.wav";
    ASSERT_TRUE (makeToneMedia (media, -23.0, 6, { "-c:a", "pcm_s16le" }));

    const auto secretUrl = juce::String ("http://user:pw@127.0.0.1:9/live/a.m3u8?token=s3cr3t");
    const auto parsed = CommandLine::parse (juce::StringArray { "--headless", "--name", "Local", "programme.wav",
                                                                secretUrl, "device:", "device:No Such Card" });
    ASSERT_EQ (parsed.action, CommandLine::Result::Action::Run) << parsed.error;

    // The default input is this device, published under the name it was opened by.
    AlsaTestDevice devices ({ { "Halvarin Arguments Input", -23.0 } }, 0);
    ASSERT_EQ (devices.getDefaultName(), "Halvarin Arguments Input (default)");

    SourceRegistry registry;
    ASSERT_TRUE (registry.isStreamingAvailable());
    {
        const WorkingDirectory inMediaFolder (dir.getFile());
        EXPECT_TRUE (SourceArguments::addAll (registry, parsed.options.sources).empty());
    }
    ASSERT_EQ (registry.getSourceCount(), 4);

    struct Expected { SourceType type; juce::String location; juce::String published; };
    const Expected expected[] {
        { SourceType::Stream, media.getFullPathName(), "Local" },
        { SourceType::Stream, secretUrl,               "127.0.0.1:9/" + juce::String::charToString ((juce::juce_wchar) 0x2026) + "/a.m3u8" },
        { SourceType::Device, {},                      devices.getDefaultName() },
        { SourceType::Device, {},                      "No Such Card" },
    };

    for (int i = 0; i < registry.getSourceCount(); ++i)
    {
        SCOPED_TRACE (i + 1);
        const auto& source = *registry.getSource (i);
        EXPECT_EQ (source.getType(), expected[i].type);
        if (expected[i].type == SourceType::Stream)
            EXPECT_EQ (source.getLocation(), expected[i].location);
        EXPECT_EQ (SourceArguments::publishedName (registry, i, parsed.options.sources[(size_t) i]), expected[i].published);
    }

    // The relative path opened: the tone is measured at its level.
    registry.getMeteringClock().setSpeed (20.0);
    const auto& analyzer = registry.getSource (0)->getAnalyzer();
    EXPECT_TRUE (waitUntil ([&] { return analyzer.getReadings().integratedLufs > -60.0; }, 20000));
    EXPECT_NEAR (analyzer.getReadings().integratedLufs, -23.0, 0.2);
}

// The window's adder fills a fresh registry the same way, in order.
TEST (SourceArguments, TheWindowsAdderFillsARegistryInOrder)
{
    const auto parsed = CommandLine::parse (juce::StringArray { "device:", "http://127.0.0.1:9/a.m3u8", "device:" });
    ASSERT_EQ (parsed.action, CommandLine::Result::Action::Run) << parsed.error;

    SourceRegistry registry;
    SourceArguments::makeAdder (parsed.options.sources) (registry);

    ASSERT_EQ (registry.getSourceCount(), 3);
    EXPECT_EQ (registry.getSource (0)->getType(), SourceType::Device);
    EXPECT_EQ (registry.getSource (1)->getLocation(), "http://127.0.0.1:9/a.m3u8");
    EXPECT_EQ (registry.getSource (2)->getType(), SourceType::Device);
}
