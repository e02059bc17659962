#pragma once

#include "LoudnessReadings.h"
#include "LoudnessTarget.h"

#include <optional>

/** What the verdict is taken over: the current programme. Today a programme runs from the
    analyzer's init() or reset(), so its readings are the analyzer's own; a programme that
    starts elsewhere (after a break, say) is one more way to fill this, and nothing that judges
    it changes.
*/
struct ProgrammeReadings
{
    double integratedLufs = LoudnessReadings::noValue;
    double maxTruePeakDbtp = LoudnessReadings::noValue;
    double maxShortTermLufs = LoudnessReadings::noValue;

    /** The programme that started at the analyzer's last init() or reset(). */
    static ProgrammeReadings sinceReset (const LoudnessReadings& readings) noexcept
    {
        return { readings.integratedLufs, readings.truePeakDb, readings.maxShortTermLufs };
    }
};

/** A programme judged against a target. Pure: the window and the monitor each take it from
    the same readings and come to the same verdict.
*/
struct TargetVerdict
{
    /** Where the integrated loudness lies: within the tolerance, within twice it, or beyond. */
    enum class Band { pending, within, near, beyond };

    Band band = Band::pending;
    std::optional<double> deviationLu;  // programme integrated minus target; none before there is one
    bool truePeakOver = false;          // the programme's true peak went above the limit
    bool shortTermOver = false;         // its short-term loudness went above the limit

    /** Whether the target is met: loudness within tolerance and no limit exceeded. Undecided
        (empty) while there is no integrated loudness yet and no limit was exceeded; a limit
        exceeded decides it at once, as nothing later in the programme can undo it. */
    std::optional<bool> met;

    static TargetVerdict judge (const LoudnessTarget& target, const ProgrammeReadings& programme) noexcept;
};
