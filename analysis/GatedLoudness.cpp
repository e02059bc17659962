#include "GatedLoudness.h"

#include <cmath>
#include <limits>

namespace
{
    constexpr int binCount = GatedLoudness::bins;

    struct BinTable
    {
        std::array<double, binCount + 1> lowerEdges {};   // the energy where each bin starts
        std::array<double, binCount> middles {};          // the energy a block of the bin is read at
    };

    // The same energies libebur128 computes its bins with, so a block falls in the bin it would
    // fall in there. Made once.
    const BinTable& binTable() noexcept
    {
        static const auto table = []
        {
            BinTable t;
            for (int bin = 0; bin <= binCount; ++bin)
                t.lowerEdges[(size_t) bin] = std::pow (10.0, ((double) bin / 10.0 - 70.0 + 0.691) / 10.0);
            for (int bin = 0; bin < binCount; ++bin)
                t.middles[(size_t) bin] = std::pow (10.0, ((double) bin / 10.0 - 69.95 + 0.691) / 10.0);
            return t;
        }();
        return table;
    }

    /** The bin an energy at or above the lowest edge falls in; the last one above the highest. */
    int binOf (double energy) noexcept
    {
        const auto& edges = binTable().lowerEdges;
        int low = 0, high = binCount;
        while (high - low > 1)
        {
            const auto middle = (low + high) / 2;
            if (energy >= edges[(size_t) middle])
                low = middle;
            else
                high = middle;
        }
        return low;
    }
}

void GatedLoudness::add (double blockEnergy) noexcept
{
    // The absolute gate, -70 LUFS.
    if (std::isfinite (blockEnergy) && blockEnergy >= binTable().lowerEdges[0])
        ++counts[(size_t) binOf (blockEnergy)];
}

double GatedLoudness::getIntegrated() const noexcept
{
    const auto& middles = binTable().middles;
    double energy = 0.0;
    uint64_t blocks = 0;
    for (size_t bin = 0; bin < (size_t) bins; ++bin)
    {
        energy += counts[bin] * middles[bin];
        blocks += counts[bin];
    }
    if (blocks == 0)
        return -std::numeric_limits<double>::infinity();

    // The relative gate, 10 LU below the mean energy of the blocks above the absolute gate: the
    // bins whose middle is at or above it.
    const auto gate = energy / (double) blocks * 0.1;
    int first = 0;
    if (gate >= binTable().lowerEdges[0])
    {
        first = binOf (gate);
        if (gate > middles[(size_t) first])
            ++first;
    }

    double gatedEnergy = 0.0;
    uint64_t gatedBlocks = 0;
    for (auto bin = (size_t) first; bin < (size_t) bins; ++bin)
    {
        gatedEnergy += counts[bin] * middles[bin];
        gatedBlocks += counts[bin];
    }
    if (gatedBlocks == 0)
        return -std::numeric_limits<double>::infinity();
    return 10.0 * std::log10 (gatedEnergy / (double) gatedBlocks) - 0.691;
}

void GatedLoudness::clear() noexcept
{
    counts.fill (0);
}
