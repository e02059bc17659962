#include "TargetVerdict.h"

#include <cmath>

TargetVerdict TargetVerdict::judge (const LoudnessTarget& target, const ProgrammeReadings& programme) noexcept
{
    const auto measured = [] (double v) { return std::isfinite (v) && v != LoudnessReadings::noValue; };

    TargetVerdict verdict;
    verdict.truePeakOver = measured (programme.maxTruePeakDbtp) && programme.maxTruePeakDbtp > target.maxTruePeakDbtp;
    verdict.shortTermOver = target.hasShortTermLimit() && measured (programme.maxShortTermLufs)
                         && programme.maxShortTermLufs > target.maxShortTermLufs;

    if (measured (programme.integratedLufs))
    {
        // Readings are shown to a tenth: judged on the same tenth, -22.5 under ±0.5 is within,
        // as the readout says, however the float happens to fall.
        const auto deviation = programme.integratedLufs - target.targetLufs;
        const auto off = std::abs (std::round (deviation * 10.0) / 10.0);
        verdict.deviationLu = deviation;
        verdict.band = off <= target.toleranceLu + 1e-9       ? Band::within
                     : off <= 2.0 * target.toleranceLu + 1e-9 ? Band::near
                                                               : Band::beyond;
    }

    const auto overALimit = verdict.truePeakOver || verdict.shortTermOver;
    if (overALimit)
        verdict.met = false;
    else if (verdict.deviationLu.has_value())
        verdict.met = verdict.band == Band::within;

    return verdict;
}
