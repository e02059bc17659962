#include "ChannelLayout.h"

#include <ebur128.h>

#include <algorithm>

namespace
{
    using Channel = ChannelLayout::Channel;

    constexpr double surroundWeight = 1.41;

    constexpr Channel mono[] { { "mono", EBUR128_CENTER, 1.0 } };

    constexpr Channel stereo[] { { "L", EBUR128_LEFT, 1.0 }, { "R", EBUR128_RIGHT, 1.0 } };

    constexpr Channel fivePointOne[] {
        { "L", EBUR128_LEFT, 1.0 }, { "R", EBUR128_RIGHT, 1.0 }, { "C", EBUR128_CENTER, 1.0 }, { "LFE", EBUR128_UNUSED, 0.0 },
        { "Ls", EBUR128_Mp110, surroundWeight }, { "Rs", EBUR128_Mm110, surroundWeight },
    };

    constexpr Channel sixPointOne[] {
        { "L", EBUR128_LEFT, 1.0 }, { "R", EBUR128_RIGHT, 1.0 }, { "C", EBUR128_CENTER, 1.0 }, { "LFE", EBUR128_UNUSED, 0.0 },
        { "Cb", EBUR128_Mp180, 1.0 },
        { "Ls", EBUR128_Mp090, surroundWeight }, { "Rs", EBUR128_Mm090, surroundWeight },
    };

    constexpr Channel sevenPointOne[] {
        { "L", EBUR128_LEFT, 1.0 }, { "R", EBUR128_RIGHT, 1.0 }, { "C", EBUR128_CENTER, 1.0 }, { "LFE", EBUR128_UNUSED, 0.0 },
        { "Lb", EBUR128_Mp135, 1.0 }, { "Rb", EBUR128_Mm135, 1.0 },
        { "Ls", EBUR128_Mp090, surroundWeight }, { "Rs", EBUR128_Mm090, surroundWeight },
    };

    constexpr ChannelLayout layouts[] {
        { "mono", mono }, { "stereo", stereo }, { "5.1", fivePointOne }, { "6.1", sixPointOne }, { "7.1", sevenPointOne },
    };

    static_assert (std::ranges::is_sorted (layouts, {}, [] (const ChannelLayout& l) { return l.channels.size(); }));
    static_assert (std::size (sevenPointOne) == ChannelLayout::maxChannels, "the largest layout has every channel");
}

std::span<const ChannelLayout> ChannelLayout::all() noexcept
{
    return layouts;
}

std::span<const ChannelLayout::Channel> ChannelLayout::channelsFor (int numChannels) noexcept
{
    if (numChannels <= 0)
        return {};

    const auto count = (size_t) std::min (numChannels, maxChannels);
    const auto* layout = std::ranges::find_if (layouts, [count] (const ChannelLayout& l) { return l.channels.size() >= count; });
    return layout->channels.first (count);
}
