#include "LoudnessRange.h"

#include <cmath>

namespace
{
    constexpr double lowestLufs = -70.0;
    constexpr double binLu = 0.1;

    // A bin stands for the loudness at its middle.
    double binLoudness (int bin) noexcept   { return lowestLufs + binLu * (bin + 0.5); }

    // Read every half second by every source: made once.
    template <size_t bins>
    const std::array<double, bins>& binEnergies() noexcept
    {
        static const auto energies = []
        {
            std::array<double, bins> e {};
            for (size_t bin = 0; bin < bins; ++bin)
                e[bin] = std::pow (10.0, (binLoudness ((int) bin) + 0.691) / 10.0);
            return e;
        }();
        return energies;
    }
}

void LoudnessRange::add (double shortTermEnergy) noexcept
{
    if (! (shortTermEnergy > 0.0) || ! std::isfinite (shortTermEnergy))
        return;

    const auto lufs = 10.0 * std::log10 (shortTermEnergy) - 0.691;
    if (lufs < lowestLufs)
        return;

    const auto bin = std::min (bins - 1, (int) ((lufs - lowestLufs) / binLu));
    ++counts[(size_t) bin];
    ++total;
}

double LoudnessRange::getRange() const noexcept
{
    if (total == 0)
        return 0.0;

    const auto& energies = binEnergies<(size_t) bins>();
    double energy = 0.0;
    for (size_t bin = 0; bin < (size_t) bins; ++bin)
        energy += counts[bin] * energies[bin];

    // The relative gate, 20 LU below the mean energy of the windows above the absolute gate.
    const auto gateLufs = 10.0 * std::log10 (energy / (double) total) - 0.691 - 20.0;
    int first = 0;
    while (first < bins && binLoudness (first) < gateLufs)
        ++first;

    uint64_t gated = 0;
    for (int bin = first; bin < bins; ++bin)
        gated += counts[(size_t) bin];
    if (gated == 0)
        return 0.0;

    // The values at these ranks (from 0) of the gated ones, in loudness order.
    const auto lowRank = (uint64_t) std::llround ((double) (gated - 1) * 0.10);
    const auto highRank = (uint64_t) std::llround ((double) (gated - 1) * 0.95);
    const auto binOfRank = [&] (uint64_t rank)
    {
        uint64_t seen = 0;
        for (int bin = first; bin < bins; ++bin)
        {
            seen += counts[(size_t) bin];
            if (seen > rank)
                return bin;
        }
        return bins - 1;
    };

    return binLu * (binOfRank (highRank) - binOfRank (lowRank));
}

void LoudnessRange::clear() noexcept
{
    counts.fill (0);
    total = 0;
}
