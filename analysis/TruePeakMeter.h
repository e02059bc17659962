#pragma once

#include <juce_core/juce_core.h>

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

/** True peak by ITU-R BS.1770 Annex 2: the highest absolute value, per channel, of the audio
    oversampled 4x below 96 kHz, 2x below 192 kHz, and not at all from 192 kHz on, as libebur128
    reads it: the Annex's 4x at 48 kHz is an oversampled rate of 192 kHz, which 2x at 96 kHz
    already reaches.

    The interpolator is polyphase: every input frame gives its own sample (counted exactly, so a
    true peak is never below the sample peak) and factor - 1 points between frames, each a
    20-tap fractional-delay filter: a Kaiser-windowed sinc (beta 5.25, cutoff 0.995 of the
    input's Nyquist), each phase scaled to unity gain at DC. Against an ideal delay its gain stays
    within 0.033 dB up to 20 kHz at 48 kHz and 0.015 dB at 96 kHz, in every phase. The Annex's
    example filter has 12 taps a phase and strays about 0.1 dB by 20 kHz; a windowed sinc of 12
    taps 0.3 dB, of 16 taps 0.1 dB. The taps are cheap where they run 8 outputs at a time.

    Streaming: the filter keeps its last frames between calls, so however the audio is cut into
    blocks the result is the same. It starts from silence, so its first outputs after a start
    ring against zeros; process() can be told to count only sample peaks for those frames.

    Vectorised over consecutive outputs of one channel, with an AVX2/FMA path chosen at run time
    when the processor has it and an SSE2 path for any x86-64.
*/
class TruePeakMeter
{
public:
    static constexpr int tapsPerPhase = 20;
    /** Input frames each interpolated output reaches back over, besides its own. */
    static constexpr int historyFrames = tapsPerPhase - 1;
    static constexpr int maxFactor = 4;

    enum class Path { sse2, avx2 };

    /** Oversampling factor at a rate: 4, 2 or 1. */
    static int factorFor (uint32_t sampleRate) noexcept;

    /** Frames after a start before every output is made of the audio alone. */
    static uint64_t primingFramesFor (uint32_t sampleRate) noexcept;

    /** The fastest path this processor runs. */
    static Path fastestPath() noexcept;

    TruePeakMeter() = default;

    /** Sizes the meter for a format and starts it afresh on the fastest path; allocates, so not
        on the audio thread. */
    void prepare (uint32_t sampleRate, uint32_t numChannels);

    /** Starts afresh: silent history, no peaks. Real-time safe. */
    void reset() noexcept;

    /** Selects a path (the benchmarks and the tests compare them); false if the processor lacks it. */
    bool setPath (Path path) noexcept;
    Path getPath() const noexcept { return path; }

    /** Measures interleaved frames of the prepared channel count. With countInterpolated false
        the frames only feed the history and raise the sample peaks. Real-time safe. */
    void process (const float* interleaved, uint64_t numFrames, bool countInterpolated) noexcept;

    /** Linear true peak of a channel since prepare() or reset(); 0 before any sound. */
    float getPeak (uint32_t channel) const noexcept     { return channel < peaks.size() ? peaks[channel] : 0.0f; }

    /** The highest of every channel's. */
    float getHighestPeak() const noexcept;

    /** The highest true peak of every channel since the last call (or prepare() or reset()):
        what a span of time reached, where getHighestPeak() holds since the start. */
    float takeRecentPeak() noexcept       { return std::exchange (recentPeak, 0.0f); }

    /** The same for a second, independent span (a programme or a break between markers), so
        neither taker cuts the other's span short. */
    float takeSpanPeak() noexcept         { return std::exchange (spanPeak, 0.0f); }
    float getSpanPeak() const noexcept    { return spanPeak; }

    /** Sample peaks come with the true peak at no extra cost: the highest absolute sample of a
        channel since clearSamplePeaks() (whether counted as interpolated or not), 0 if none. */
    void clearSamplePeaks() noexcept;
    float getSamplePeak (uint32_t channel) const noexcept { return channel < samplePeaks.size() ? samplePeaks[channel] : 0.0f; }

private:
    static constexpr uint64_t chunkFrames = 512;
    static constexpr size_t stride = historyFrames + chunkFrames;

    void designPhases();

    uint32_t channels = 0;
    int factor = 1;
    Path path = Path::sse2;
    // Phase p (1 .. factor - 1) at row p - 1: the point p / factor of a frame after the frame
    // tapsPerPhase / 2 before the newest of the taps.
    alignas (32) std::array<std::array<float, tapsPerPhase>, maxFactor - 1> phases {};
    std::vector<float> planar;      // per channel: its history, then the chunk being measured
    std::vector<float> peaks;
    std::vector<float> samplePeaks;
    float recentPeak = 0.0f;
    float spanPeak = 0.0f;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (TruePeakMeter)
};
