#include "SampleConversion.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

namespace SampleConversion
{
namespace
{
    constexpr float s16Scale = 1.0f / 32768.0f;             // 2^-15
    constexpr float s32Scale = 1.0f / 2147483648.0f;        // 2^-31

    template <typename T>
    T load (const uint8_t* base, size_t index) noexcept
    {
        T v;
        std::memcpy (&v, base + index * sizeof (T), sizeof (T));
        return v;
    }

    template <typename T>
    float toFloat (T v) noexcept
    {
        if constexpr (std::is_same_v<T, int16_t>)      return (float) v * s16Scale;
        else if constexpr (std::is_same_v<T, int32_t>) return (float) v * s32Scale;
        else                                           return v;
    }

    template <typename T>
    void interleaved (const uint8_t* src, int frameChannels, int numSamples, float* out, int outChannels,
                      int usedChannels) noexcept
    {
        for (int s = 0; s < numSamples; ++s)
        {
            float* dst = out + (size_t) s * (size_t) outChannels;
            const size_t base = (size_t) s * (size_t) frameChannels;
            for (int c = 0; c < usedChannels; ++c)
                dst[c] = toFloat (load<T> (src, base + (size_t) c));
        }
    }

    template <typename T>
    void planar (const uint8_t* const* planes, int numSamples, float* out, int outChannels, int usedChannels) noexcept
    {
        for (int c = 0; c < usedChannels; ++c)
        {
            const uint8_t* plane = planes[c];
            float* dst = out + c;
            if (plane == nullptr)
            {
                for (int s = 0; s < numSamples; ++s)
                    dst[(size_t) s * (size_t) outChannels] = 0.0f;
                continue;
            }
            for (int s = 0; s < numSamples; ++s)
                dst[(size_t) s * (size_t) outChannels] = toFloat (load<T> (plane, (size_t) s));
        }
    }
}

bool isSupported (int format) noexcept
{
    switch (format)
    {
        case s16: case s32: case flt: case s16p: case s32p: case fltp: return true;
        default: return false;
    }
}

bool isPlanar (int format) noexcept
{
    return format == s16p || format == s32p || format == fltp;
}

bool toInterleavedFloat (int format, const uint8_t* const* planes, int numPlanes, int frameChannels,
                         int numSamples, float* out, int outChannels) noexcept
{
    if (! isSupported (format) || planes == nullptr || out == nullptr
        || numSamples < 1 || frameChannels < 1 || outChannels < 1)
        return false;

    const bool isPlanarFormat = isPlanar (format);
    if (numPlanes < 1 || (! isPlanarFormat && planes[0] == nullptr))
        return false;

    // Channels read from the frame: never more than it has, nor more planes than it holds.
    int used = std::min (frameChannels, outChannels);
    if (isPlanarFormat)
        used = std::min (used, numPlanes);

    switch (format)
    {
        case s16:  interleaved<int16_t> (planes[0], frameChannels, numSamples, out, outChannels, used); break;
        case s32:  interleaved<int32_t> (planes[0], frameChannels, numSamples, out, outChannels, used); break;
        case flt:  interleaved<float>   (planes[0], frameChannels, numSamples, out, outChannels, used); break;
        case s16p: planar<int16_t> (planes, numSamples, out, outChannels, used); break;
        case s32p: planar<int32_t> (planes, numSamples, out, outChannels, used); break;
        case fltp: planar<float>   (planes, numSamples, out, outChannels, used); break;
        default:   return false;
    }

    // Channels the frame does not carry read as silence.
    if (used < outChannels)
        for (int s = 0; s < numSamples; ++s)
            std::fill (out + (size_t) s * (size_t) outChannels + (size_t) used,
                       out + (size_t) (s + 1) * (size_t) outChannels, 0.0f);

    return true;
}
}
