#pragma once

#include <span>

/** The channel layouts a source is taken in, in FFmpeg's channel orders, with each channel's
    name and its BS.1770 weight: 1.41 for the channels at +-60 to +-120 degrees (5.1's
    surrounds at +-110, 7.1's side pair at +-90), 1.0 for the rest (7.1's back pair at +-135,
    6.1's back centre at 180), the LFE left out.

    One table for the analyzer's channel map, the strip's channel labels and the monitor's
    channel label values. A count without a layout of its own takes the first channels of the
    next larger one (3, 4 and 5 channels: the start of 5.1); above maxChannels only the first
    maxChannels channels are named and measured.
*/
struct ChannelLayout
{
    /** The most channels a source is named, weighted and peak-metered by. */
    static constexpr int maxChannels = 8;

    struct Channel
    {
        const char* name;
        int ebur128Channel;    // libebur128's position, which carries the weight; EBUR128_UNUSED for the LFE
        double weight;         // BS.1770's weight, 0 for a channel left out
    };

    const char* name;          // "mono", "stereo", "5.1", "6.1", "7.1"
    std::span<const Channel> channels;

    /** Every layout, by rising channel count. */
    static std::span<const ChannelLayout> all() noexcept;

    /** The channels a source of numChannels is taken as: at most maxChannels; none for zero. */
    static std::span<const Channel> channelsFor (int numChannels) noexcept;
};
