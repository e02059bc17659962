#include "streaming/SampleConversion.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace
{
    template <typename T>
    const uint8_t* bytes (const std::vector<T>& v) { return reinterpret_cast<const uint8_t*> (v.data()); }
}

TEST (SampleConversionTest, InterleavedFormatsScaleToFloat)
{
    const std::vector<int16_t> s16 { 16384, -32768, 32767, 0 };
    const std::vector<int32_t> s32 { 1 << 30, INT32_MIN, 0, -(1 << 29) };
    const std::vector<float> flt { 0.25f, -1.5f, 2.0f, 0.0f };

    struct Case { int format; const uint8_t* data; std::array<float, 4> expected; };
    const Case cases[] = {
        { SampleConversion::s16, bytes (s16), { 0.5f, -1.0f, 32767.0f / 32768.0f, 0.0f } },
        { SampleConversion::s32, bytes (s32), { 0.5f, -1.0f, 0.0f, -0.25f } },
        { SampleConversion::flt, bytes (flt), { 0.25f, -1.5f, 2.0f, 0.0f } }, // not clipped
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.format);
        const uint8_t* planes[] = { c.data };
        std::array<float, 4> out {};
        ASSERT_TRUE (SampleConversion::toInterleavedFloat (c.format, planes, 1, 2, 2, out.data(), 2));
        for (size_t i = 0; i < 4; ++i)
            EXPECT_FLOAT_EQ (out[i], c.expected[i]);
    }
}

TEST (SampleConversionTest, PlanarFormatsInterleaveAndNullPlanesAreSilent)
{
    const std::vector<int16_t> left16 { 16384, -32768 }, right16 { 8192, 0 };
    const std::vector<int32_t> left32 { 1 << 30, INT32_MIN }, right32 { 1 << 29, 0 };
    const std::vector<float> leftF { 0.1f, 0.2f }, rightF { 0.3f, 0.4f };

    struct Case { int format; const uint8_t* left; const uint8_t* right; std::array<float, 4> expected; };
    const Case cases[] = {
        { SampleConversion::s16p, bytes (left16), bytes (right16), { 0.5f, 0.25f, -1.0f, 0.0f } },
        { SampleConversion::s32p, bytes (left32), bytes (right32), { 0.5f, 0.25f, -1.0f, 0.0f } },
        { SampleConversion::fltp, bytes (leftF), bytes (rightF), { 0.1f, 0.3f, 0.2f, 0.4f } },
        { SampleConversion::fltp, bytes (leftF), nullptr, { 0.1f, 0.0f, 0.2f, 0.0f } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.format);
        const uint8_t* planes[] = { c.left, c.right };
        std::array<float, 4> out { 9, 9, 9, 9 };
        ASSERT_TRUE (SampleConversion::toInterleavedFloat (c.format, planes, 2, 2, 2, out.data(), 2));
        for (size_t i = 0; i < 4; ++i)
            EXPECT_FLOAT_EQ (out[i], c.expected[i]);
    }
}

// More than eight planes: every channel's plane comes from the plane list it is given.
TEST (SampleConversionTest, PlanarBeyondEightChannels)
{
    constexpr int channels = 12, samples = 3;
    std::vector<std::vector<float>> data ((size_t) channels);
    std::vector<const uint8_t*> planes;
    for (int c = 0; c < channels; ++c)
    {
        for (int s = 0; s < samples; ++s)
            data[(size_t) c].push_back ((float) (c * 10 + s));
        planes.push_back (bytes (data[(size_t) c]));
    }
    std::vector<float> out ((size_t) (channels * samples));
    ASSERT_TRUE (SampleConversion::toInterleavedFloat (SampleConversion::fltp, planes.data(), channels, channels,
                                                       samples, out.data(), channels));
    for (int s = 0; s < samples; ++s)
        for (int c = 0; c < channels; ++c)
            EXPECT_EQ (out[(size_t) (s * channels + c)], (float) (c * 10 + s));
}

// A frame with fewer channels than the stream was opened with fills the rest with silence;
// one with more has its extra channels ignored. Nothing past the frame's data is read
// (the buffers here are exactly the frame's size; the sanitizer build checks the reads).
TEST (SampleConversionTest, ChannelCountMismatchStaysInsideTheFrame)
{
    const std::vector<int16_t> mono { 16384, -16384 };
    const uint8_t* monoPlanes[] = { bytes (mono) };
    std::vector<float> out (4, 9.0f);
    ASSERT_TRUE (SampleConversion::toInterleavedFloat (SampleConversion::s16, monoPlanes, 1, 1, 2, out.data(), 2));
    EXPECT_EQ (out, (std::vector<float> { 0.5f, 0.0f, -0.5f, 0.0f }));

    const std::vector<float> six { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12 };
    const uint8_t* sixPlanes[] = { bytes (six) };
    out.assign (4, 9.0f);
    ASSERT_TRUE (SampleConversion::toInterleavedFloat (SampleConversion::flt, sixPlanes, 1, 6, 2, out.data(), 2));
    EXPECT_EQ (out, (std::vector<float> { 1, 2, 7, 8 }));

    // Planar, frame says 4 channels but only 2 planes exist: the missing ones are silent.
    const std::vector<float> a { 1, 2 }, b { 3, 4 };
    const uint8_t* twoPlanes[] = { bytes (a), bytes (b) };
    out.assign (8, 9.0f);
    ASSERT_TRUE (SampleConversion::toInterleavedFloat (SampleConversion::fltp, twoPlanes, 2, 4, 2, out.data(), 4));
    EXPECT_EQ (out, (std::vector<float> { 1, 3, 0, 0, 2, 4, 0, 0 }));
}

TEST (SampleConversionTest, OtherFormatsAndUnusableFramesAreRefused)
{
    const std::vector<float> data (8, 0.5f);
    const uint8_t* planes[] = { bytes (data) };
    float out[8] {};
    // u8, double, s64, u8p, doublep, s64p and out-of-range values.
    for (int format : { -1, 0, 4, 5, 9, 10, 11, 12, 99 })
        EXPECT_FALSE (SampleConversion::toInterleavedFloat (format, planes, 1, 2, 2, out, 2)) << format;

    EXPECT_FALSE (SampleConversion::toInterleavedFloat (SampleConversion::flt, planes, 1, 2, 0, out, 2));
    EXPECT_FALSE (SampleConversion::toInterleavedFloat (SampleConversion::flt, planes, 1, 0, 2, out, 2));
    EXPECT_FALSE (SampleConversion::toInterleavedFloat (SampleConversion::flt, planes, 1, 2, 2, out, 0));
    EXPECT_FALSE (SampleConversion::toInterleavedFloat (SampleConversion::flt, planes, 0, 2, 2, out, 2));
    const uint8_t* none[] = { nullptr };
    EXPECT_FALSE (SampleConversion::toInterleavedFloat (SampleConversion::s16, none, 1, 2, 2, out, 2));
}
