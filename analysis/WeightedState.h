#pragma once

#include <cstdint>

#include <ebur128.h>

/** A libebur128 state for a format with every channel weighted as ChannelLayout names it (its
    own defaults differ for four and five channels); null when libebur128 refuses the format.
    The caller owns it (ebur128_destroy). */
ebur128_state* createWeightedState (uint32_t sampleRate, uint32_t numChannels, int mode);
