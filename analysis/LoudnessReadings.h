#pragma once

#include "ChannelLayout.h"

#include <array>

/** One set of an analyzer's published readings, handed out together (getReadings). Each
    reading but the channel peaks has its row in ReadingTable, which its readers iterate. */
struct LoudnessReadings
{
    /** What a level reads before anything was measured, and for digital silence. */
    static constexpr double noValue = -70.0;

    double momentaryLufs    = noValue;
    double shortTermLufs    = noValue;
    double integratedLufs   = noValue;
    double loudnessRange    = 0.0;
    double truePeakDb       = noValue;
    double maxMomentaryLufs = noValue;
    double maxShortTermLufs = noValue;
    double peakLeftDb       = noValue;
    double peakRightDb      = noValue;

    // Sample peak of each of the first ChannelLayout::maxChannels channels in the last processed
    // block; noValue for channels the format does not have. Mono fills channel 0 only.
    std::array<double, ChannelLayout::maxChannels> channelPeakDb { noValue, noValue, noValue, noValue,
                                                                   noValue, noValue, noValue, noValue };
};
