#include "analysis/ChannelLayout.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
    std::string namesFor (int numChannels)
    {
        std::string joined;
        for (const auto& channel : ChannelLayout::channelsFor (numChannels))
            joined += (joined.empty() ? "" : " ") + std::string (channel.name);
        return joined;
    }
}

// The names the strip and the monitor show, in the order FFmpeg delivers the channels.
TEST (ChannelLayout, NamesForEachChannelCount)
{
    struct Case { int channels; const char* names; };
    const Case cases[] {
        { 0, "" }, { -1, "" },
        { 1, "mono" },
        { 2, "L R" },
        { 3, "L R C" }, { 4, "L R C LFE" }, { 5, "L R C LFE Ls" },
        { 6, "L R C LFE Ls Rs" },
        { 7, "L R C LFE Cb Ls Rs" },
        { 8, "L R C LFE Lb Rb Ls Rs" },
        { 9, "L R C LFE Lb Rb Ls Rs" }, { 64, "L R C LFE Lb Rb Ls Rs" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (namesFor (c.channels), c.names) << c.channels << " channels";
}

TEST (ChannelLayout, LayoutsRiseToTheMostChannelsAndLeaveOutOnlyTheLfe)
{
    size_t previous = 0;
    for (const auto& layout : ChannelLayout::all())
    {
        EXPECT_GT (layout.channels.size(), previous) << layout.name;
        previous = layout.channels.size();

        for (const auto& channel : layout.channels)
            EXPECT_EQ (channel.weight == 0.0, std::string (channel.name) == "LFE") << layout.name << " " << channel.name;
    }
    EXPECT_EQ (previous, (size_t) ChannelLayout::maxChannels);
}
