#pragma once

#include "LoudnessReadings.h"

#include <cmath>
#include <cstddef>
#include <iterator>

/** What each reader of a reading needs to show it: the analyzer's member, the strip's readout,
    the monitor's metric and log field. A new reading is a member of LoudnessReadings that the
    analyzer fills and one row here; the static_asserts below name what is missing.
*/
struct ReadingRow
{
    double LoudnessReadings::* value = nullptr;
    const char* unit = nullptr;                 // as the strip shows it
    const char* logField = nullptr;             // the monitor's log
    const char* metricName = nullptr;           // nullptr: exported in another family (the sample peaks)
    const char* metricHelp = nullptr;
    const char* stripLabel = nullptr;           // nullptr: not one of the strip's readouts
    int stripRow = -1;                          // where the strip lists it
    bool startsAtNoValue = true;                // false where the first value (0) is a real one

    /** False for a value not to publish: not finite, or the no-value mark where that means nothing measured. */
    bool hasValue (double reading) const noexcept
    {
        return std::isfinite (reading) && ! (startsAtNoValue && reading == LoudnessReadings::noValue);
    }
};

namespace ReadingTable
{
    using R = LoudnessReadings;

    /** In the order of importance: the monitor publishes them in it, and a compact strip keeps
        its readouts by it when it cannot show them all. */
    inline constexpr ReadingRow rows[] {
        { .value = &R::momentaryLufs, .unit = "LUFS", .logField = "momentary_lufs",
          .metricName = "halvarin_momentary_lufs", .metricHelp = "Momentary loudness (400 ms), LUFS.",
          .stripLabel = "M", .stripRow = 0 },
        { .value = &R::shortTermLufs, .unit = "LUFS", .logField = "short_term_lufs",
          .metricName = "halvarin_short_term_lufs", .metricHelp = "Short-term loudness (3 s), LUFS.",
          .stripLabel = "S", .stripRow = 2 },
        { .value = &R::integratedLufs, .unit = "LUFS", .logField = "integrated_lufs",
          .metricName = "halvarin_integrated_lufs", .metricHelp = "Integrated loudness since the last reset, LUFS.",
          .stripLabel = "I", .stripRow = 4 },
        { .value = &R::loudnessRange, .unit = "LU", .logField = "loudness_range_lu",
          .metricName = "halvarin_loudness_range_lu", .metricHelp = "Loudness range since the last reset, LU.",
          .stripLabel = "LRA", .stripRow = 5, .startsAtNoValue = false },
        { .value = &R::truePeakDb, .unit = "dBTP", .logField = "true_peak_dbtp",
          .metricName = "halvarin_true_peak_dbtp", .metricHelp = "Highest true peak since the last reset, dBTP.",
          .stripLabel = "TP", .stripRow = 6 },
        { .value = &R::maxMomentaryLufs, .unit = "LUFS", .logField = "max_momentary_lufs",
          .metricName = "halvarin_max_momentary_lufs", .metricHelp = "Highest momentary loudness since the last reset, LUFS.",
          .stripLabel = "M Pk", .stripRow = 1 },
        { .value = &R::maxShortTermLufs, .unit = "LUFS", .logField = "max_short_term_lufs",
          .metricName = "halvarin_max_short_term_lufs", .metricHelp = "Highest short-term loudness since the last reset, LUFS.",
          .stripLabel = "S Pk", .stripRow = 3 },
        // The peak pair: the strip's stereo bars and the sample peak family's left and right.
        { .value = &R::peakLeftDb, .unit = "dBFS", .logField = "peak_left_dbfs" },
        { .value = &R::peakRightDb, .unit = "dBFS", .logField = "peak_right_dbfs" },
    };

    inline constexpr size_t size = std::size (rows);

    /** Where a reading's row is; only at compile time, so a reading without a row does not build. */
    consteval size_t indexOf (double LoudnessReadings::* value)
    {
        for (size_t i = 0; i < size; ++i)
            if (rows[i].value == value)
                return i;

        throw "no row for this reading";
    }

    /** A reading's row, at compile time. */
    consteval const ReadingRow& rowOf (double LoudnessReadings::* value)   { return rows[indexOf (value)]; }

    /** How many of the readings the strip lists as readouts. */
    inline constexpr int stripReadoutCount = [] {
        int count = 0;
        for (const auto& row : rows)
            count += row.stripLabel != nullptr ? 1 : 0;
        return count;
    }();

    namespace Checks
    {
        consteval bool everyRowIsWhole()
        {
            for (size_t i = 0; i < size; ++i)
            {
                const auto& row = rows[i];
                if (row.value == nullptr || row.unit == nullptr || row.logField == nullptr
                    || (row.metricName == nullptr) != (row.metricHelp == nullptr)
                    || (row.stripLabel == nullptr) != (row.stripRow < 0))
                    return false;

                for (size_t j = 0; j < i; ++j)
                    if (rows[j].value == row.value)
                        return false;
            }
            return true;
        }

        consteval bool stripRowsAreEachListedOnce()
        {
            for (int listed = 0; listed < stripReadoutCount; ++listed)
            {
                int found = 0;
                for (const auto& row : rows)
                    found += row.stripRow == listed ? 1 : 0;
                if (found != 1)
                    return false;
            }
            return true;
        }
    }

    static_assert (sizeof (LoudnessReadings) == sizeof (double) * (size + ChannelLayout::maxChannels),
                   "every reading but the channel peaks needs its row");
    static_assert (Checks::everyRowIsWhole(), "each row names its reading once, with its unit, log field, "
                                              "metric help for a metric and strip place for a strip label");
    static_assert (Checks::stripRowsAreEachListedOnce(), "the strip lists each readout at a place of its own");
}
