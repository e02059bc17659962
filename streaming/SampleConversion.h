#pragma once

#include <cstdint>

/** Conversion of decoded FFmpeg audio to interleaved 32-bit float, shared by the decoders. */
namespace SampleConversion
{
    /** FFmpeg's AVSampleFormat values that are converted; every other format is skipped. */
    enum Format : int
    {
        s16 = 1,
        s32 = 2,
        flt = 3,
        s16p = 6,
        s32p = 7,
        fltp = 8
    };

    bool isSupported (int format) noexcept;
    bool isPlanar (int format) noexcept;

    /** Converts numSamples frames into out (numSamples * outChannels floats, sample s of
        channel c at s * outChannels + c).

        planes: for interleaved formats planes[0] holds numSamples * frameChannels samples;
        for planar formats planes[c] (c < numPlanes) holds numSamples samples of channel c,
        a null plane reads as silence. Only the first min (frameChannels, outChannels)
        channels are read; channels the frame does not have are written as 0, channels beyond
        outChannels are ignored, so no sample beyond the frame's own data is read.

        Returns false (and writes nothing) for a format that is not converted or an unusable
        frame (no samples, no channels, no plane).
    */
    bool toInterleavedFloat (int format, const uint8_t* const* planes, int numPlanes, int frameChannels,
                             int numSamples, float* out, int outChannels) noexcept;
}
