#include "WeightedState.h"

#include "ChannelLayout.h"

ebur128_state* createWeightedState (uint32_t sampleRate, uint32_t numChannels, int mode)
{
    auto* state = ebur128_init (numChannels, sampleRate, mode);
    if (state == nullptr)
        return nullptr;

    const auto layout = ChannelLayout::channelsFor ((int) numChannels);
    for (uint32_t c = 0; c < numChannels; ++c)
        ebur128_set_channel (state, c, c < layout.size() ? layout[c].ebur128Channel : EBUR128_UNUSED);
    return state;
}
