#pragma once

#include <array>
#include <cstdint>

/** Integrated loudness by ITU-R BS.1770 from its gating blocks (400 ms, one every 100 ms): the
    blocks at or above -70 LUFS, then those no more than 10 LU below their mean energy. Kept as
    libebur128's histogram mode keeps them, so that it reads what that mode reads: a count per
    0.1 LU bin from -70 LUFS, each block read at its bin's middle, the same memory however long
    the programme. One thread. */
class GatedLoudness
{
public:
    /** Adds one gating block by its mean weighted energy (loudness is 10·log10(energy) − 0.691). */
    void add (double blockEnergy) noexcept;

    /** In LUFS; minus infinity until a block passes the gates. */
    double getIntegrated() const noexcept;

    void clear() noexcept;

    static constexpr int bins = 1000;   // -70 to +30 LUFS

private:

    std::array<uint32_t, bins> counts {};
};
