#include "TruePeakMeter.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>

namespace
{
    constexpr int taps = TruePeakMeter::tapsPerPhase;
    constexpr int history = TruePeakMeter::historyFrames;

    struct ChunkPeaks { float samples = 0.0f, interpolated = 0.0f; };

    using Kernel = ChunkPeaks (*) (const float* window, uint64_t frames, const float* phases);

    // NaN never raises a peak: it compares false.
    inline float raise (float peak, float v) noexcept   { return v > peak ? v : peak; }

    // A window holds the history, then the chunk: window[history + i] is the chunk's frame i and
    // window[i .. i + taps - 1] are the taps of its interpolated points. Each path's tail repeats
    // its vector lanes' arithmetic in the same order, so a block cut anywhere gives the same peaks.

    template <int phaseCount>
    ChunkPeaks peaksSse2 (const float* window, uint64_t frames, const float* phases)
    {
        const auto absMask = _mm_castsi128_ps (_mm_set1_epi32 (0x7fffffff));
        __m128 sampleMax = _mm_setzero_ps(), pointMax = _mm_setzero_ps();
        uint64_t i = 0;
        for (; i + 4 <= frames; i += 4)
        {
            // The new value first: maxps returns its second operand when either is NaN.
            sampleMax = _mm_max_ps (_mm_and_ps (_mm_loadu_ps (window + history + i), absMask), sampleMax);

            // Each load of the window serves every phase; unrolled, the sums stay in registers.
            __m128 y[phaseCount > 0 ? (size_t) phaseCount : 1];
            const auto first = _mm_loadu_ps (window + i);
            #pragma GCC unroll 4
            for (int p = 0; p < phaseCount; ++p)
                y[p] = _mm_mul_ps (_mm_set1_ps (phases[p * taps]), first);
            #pragma GCC unroll 20
            for (int k = 1; k < taps; ++k)
            {
                const auto x = _mm_loadu_ps (window + i + k);
                #pragma GCC unroll 4
                for (int p = 0; p < phaseCount; ++p)
                    y[p] = _mm_add_ps (y[p], _mm_mul_ps (_mm_set1_ps (phases[p * taps + k]), x));
            }
            #pragma GCC unroll 4
            for (int p = 0; p < phaseCount; ++p)
                pointMax = _mm_max_ps (_mm_and_ps (y[p], absMask), pointMax);
        }

        alignas (16) float lanes[2][4];
        _mm_store_ps (lanes[0], sampleMax);
        _mm_store_ps (lanes[1], pointMax);
        ChunkPeaks found;
        for (int l = 0; l < 4; ++l)
        {
            found.samples = raise (found.samples, lanes[0][l]);
            found.interpolated = raise (found.interpolated, lanes[1][l]);
        }

        for (; i < frames; ++i)
        {
            found.samples = raise (found.samples, std::abs (window[history + i]));
            for (int p = 0; p < phaseCount; ++p)
            {
                auto y = phases[p * taps] * window[i];
                for (int k = 1; k < taps; ++k)
                    y = y + phases[p * taps + k] * window[i + (uint64_t) k];
                found.interpolated = raise (found.interpolated, std::abs (y));
            }
        }
        return found;
    }

    template <int phaseCount>
    __attribute__ ((target ("avx2,fma")))
    ChunkPeaks peaksAvx2 (const float* window, uint64_t frames, const float* phases)
    {
        const auto absMask = _mm256_castsi256_ps (_mm256_set1_epi32 (0x7fffffff));
        __m256 sampleMax = _mm256_setzero_ps(), pointMax = _mm256_setzero_ps();
        uint64_t i = 0;
        for (; i + 8 <= frames; i += 8)
        {
            sampleMax = _mm256_max_ps (_mm256_and_ps (_mm256_loadu_ps (window + history + i), absMask), sampleMax);

            __m256 y[phaseCount > 0 ? (size_t) phaseCount : 1];
            const auto first = _mm256_loadu_ps (window + i);
            #pragma GCC unroll 4
            for (int p = 0; p < phaseCount; ++p)
                y[p] = _mm256_mul_ps (_mm256_broadcast_ss (phases + p * taps), first);
            #pragma GCC unroll 20
            for (int k = 1; k < taps; ++k)
            {
                const auto x = _mm256_loadu_ps (window + i + k);
                #pragma GCC unroll 4
                for (int p = 0; p < phaseCount; ++p)
                    y[p] = _mm256_fmadd_ps (_mm256_broadcast_ss (phases + p * taps + k), x, y[p]);
            }
            #pragma GCC unroll 4
            for (int p = 0; p < phaseCount; ++p)
                pointMax = _mm256_max_ps (_mm256_and_ps (y[p], absMask), pointMax);
        }

        alignas (32) float lanes[2][8];
        _mm256_store_ps (lanes[0], sampleMax);
        _mm256_store_ps (lanes[1], pointMax);
        ChunkPeaks found;
        for (int l = 0; l < 8; ++l)
        {
            found.samples = raise (found.samples, lanes[0][l]);
            found.interpolated = raise (found.interpolated, lanes[1][l]);
        }

        for (; i < frames; ++i)
        {
            found.samples = raise (found.samples, std::abs (window[history + i]));
            for (int p = 0; p < phaseCount; ++p)
            {
                auto y = phases[p * taps] * window[i];
                for (int k = 1; k < taps; ++k)
                    y = std::fma (phases[p * taps + k], window[i + (uint64_t) k], y);
                found.interpolated = raise (found.interpolated, std::abs (y));
            }
        }
        return found;
    }

    // Indexed by the number of interpolated phases: 0 (sample peak only), 1 (2x), 3 (4x).
    Kernel kernelFor (TruePeakMeter::Path path, int phaseCount) noexcept
    {
        const bool avx2 = path == TruePeakMeter::Path::avx2;
        switch (phaseCount)
        {
            case 3:  return avx2 ? peaksAvx2<3> : peaksSse2<3>;
            case 1:  return avx2 ? peaksAvx2<1> : peaksSse2<1>;
            default: return avx2 ? peaksAvx2<0> : peaksSse2<0>;
        }
    }

    double besselI0 (double x) noexcept
    {
        double sum = 1.0, term = 1.0;
        for (int k = 1; term > 1e-17 * sum; ++k)
        {
            term *= (x / (2.0 * k)) * (x / (2.0 * k));
            sum += term;
        }
        return sum;
    }
}

int TruePeakMeter::factorFor (uint32_t sampleRate) noexcept
{
    return sampleRate < 96000 ? 4 : (sampleRate < 192000 ? 2 : 1);
}

uint64_t TruePeakMeter::primingFramesFor (uint32_t sampleRate) noexcept
{
    return factorFor (sampleRate) > 1 ? (uint64_t) historyFrames : 0;
}

TruePeakMeter::Path TruePeakMeter::fastestPath() noexcept
{
    __builtin_cpu_init();
    return __builtin_cpu_supports ("avx2") && __builtin_cpu_supports ("fma") ? Path::avx2 : Path::sse2;
}

void TruePeakMeter::prepare (uint32_t sampleRate, uint32_t numChannels)
{
    channels = numChannels;
    factor = factorFor (sampleRate);
    designPhases();
    planar.assign ((size_t) numChannels * stride, 0.0f);
    peaks.assign (numChannels, 0.0f);
    samplePeaks.assign (numChannels, 0.0f);
    setPath (fastestPath());
}

void TruePeakMeter::designPhases()
{
    // The Kaiser window spans the taps' frames around the point; beta and cutoff give the
    // flattest gain up to 20 kHz at 48 kHz (see the class comment).
    constexpr double beta = 5.25, cutoff = 0.995, halfSpan = taps / 2.0;
    const double pi = juce::MathConstants<double>::pi;

    for (int p = 1; p < factor; ++p)
    {
        const double offset = (double) p / factor;
        std::array<double, taps> h {};
        double sum = 0.0;
        for (int k = 0; k < taps; ++k)
        {
            const auto d = (double) k - (halfSpan - 1.0) - offset;   // frames from the point
            const auto r = d / halfSpan;
            const auto sinc = cutoff * std::sin (pi * cutoff * d) / (pi * cutoff * d);
            h[(size_t) k] = sinc * besselI0 (beta * std::sqrt (std::max (0.0, 1.0 - r * r))) / besselI0 (beta);
            sum += h[(size_t) k];
        }
        for (int k = 0; k < taps; ++k)
            phases[(size_t) p - 1][(size_t) k] = (float) (h[(size_t) k] / sum);
    }
}

void TruePeakMeter::reset() noexcept
{
    std::fill (planar.begin(), planar.end(), 0.0f);
    std::fill (peaks.begin(), peaks.end(), 0.0f);
    recentPeak = 0.0f;
    spanPeak = 0.0f;
    clearSamplePeaks();
}

void TruePeakMeter::clearSamplePeaks() noexcept
{
    std::fill (samplePeaks.begin(), samplePeaks.end(), 0.0f);
}

bool TruePeakMeter::setPath (Path newPath) noexcept
{
    if (newPath == Path::avx2 && fastestPath() != Path::avx2)
        return false;

    path = newPath;
    return true;
}

void TruePeakMeter::process (const float* interleaved, uint64_t numFrames, bool countInterpolated) noexcept
{
    if (channels == 0 || interleaved == nullptr)
        return;

    // Uncounted points need not be computed: the history is all the next outputs need.
    const auto kernel = kernelFor (path, countInterpolated ? factor - 1 : 0);

    while (numFrames > 0)
    {
        const auto frames = std::min (numFrames, chunkFrames);
        for (uint32_t c = 0; c < channels; ++c)
        {
            auto* window = planar.data() + (size_t) c * stride;
            for (uint64_t i = 0; i < frames; ++i)
                window[history + i] = interleaved[i * channels + c];

            const auto found = kernel (window, frames, phases[0].data());
            peaks[c] = raise (raise (peaks[c], found.samples), found.interpolated);
            const auto chunkPeak = raise (found.samples, found.interpolated);
            recentPeak = raise (recentPeak, chunkPeak);
            spanPeak = raise (spanPeak, chunkPeak);
            samplePeaks[c] = raise (samplePeaks[c], found.samples);
            std::copy_n (window + frames, history, window);
        }
        interleaved += frames * channels;
        numFrames -= frames;
    }
}

float TruePeakMeter::getHighestPeak() const noexcept
{
    float highest = 0.0f;
    for (const auto p : peaks)
        highest = raise (highest, p);
    return highest;
}
