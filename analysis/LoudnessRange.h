#pragma once

#include <juce_core/juce_core.h>

#include <array>
#include <cstdint>

/** Loudness range by EBU Tech 3342 from short-term loudness values (3 s windows, at least ten a
    second): the values at or above -70 LUFS and no more than 20 LU below their mean energy,
    read between their 10th and 95th percentiles. Kept as a histogram of 0.1 LU bins from
    -70 LUFS, so its memory is the same however long the programme; the range comes in steps
    of 0.1 LU. One thread. */
class LoudnessRange
{
public:
    /** Adds one short-term window by its mean weighted energy (BS.1770: loudness is
        10·log10(energy) − 0.691). */
    void add (double shortTermEnergy) noexcept;

    /** In LU; 0 until two windows pass the gates with loudness between them. */
    double getRange() const noexcept;

    void clear() noexcept;

private:
    static constexpr int bins = 1000;   // -70 to +30 LUFS

    std::array<uint32_t, bins> counts {};
    uint64_t total = 0;
};
