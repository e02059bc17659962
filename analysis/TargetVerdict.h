#pragma once

#include "BreakMeter.h"
#include "LoudnessReadings.h"
#include "LoudnessTarget.h"

#include <optional>

/** What the verdict is taken over: the current programme, from the analyzer's init() or
    reset() or from the end of the last ad break; while a break runs, the programme it
    interrupted.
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

    /** The current programme: since the last break when one ended, else since the last reset. */
    static ProgrammeReadings current (const LoudnessReadings& readings, const BreakMeter& breaks) noexcept
    {
        BreakMeter::Programme programme;
        if (! breaks.readProgramme (programme))
            return sinceReset (readings);
        return { programme.integratedLufs, programme.truePeakDbtp, programme.maxShortTermLufs };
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
