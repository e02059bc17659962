#pragma once

/** Silence, as the strip, the health of a source and the monitor all judge it: no sample of any
    channel, the LFE and channels past the named layouts included, rises above thresholdDbfs for
    `seconds` of audio. A sample peak rather than loudness, so a programme carried on channels
    that BS.1770 does not weigh (an LFE alone) or on the centre alone still counts as sound. */
namespace Silence
{
    inline constexpr double thresholdDbfs = -60.0;
    inline constexpr float thresholdLinear = 0.001f;   // 10^(thresholdDbfs / 20), for the audio thread
    inline constexpr double seconds = 10.0;
}
