#pragma once

#include <juce_core/juce_core.h>

#include <cmath>
#include <iterator>
#include <limits>
#include <optional>

/** What a programme is judged against: a programme loudness with its tolerance, a true-peak
    limit and, where the standard has one, a short-term limit. Either one of the presets (by
    its id) or a custom "LUFS[:TOLERANCE[:MAX_TP]]".
*/
struct LoudnessTarget
{
    static constexpr double noLimit = std::numeric_limits<double>::infinity();

    juce::String id;                    // a preset's id, or the custom text as given
    double targetLufs = -23.0;
    double toleranceLu = 1.0;           // either side of the target
    double maxTruePeakDbtp = -1.0;
    double maxShortTermLufs = noLimit;

    bool hasShortTermLimit() const noexcept   { return std::isfinite (maxShortTermLufs); }

    bool operator== (const LoudnessTarget&) const = default;
};

namespace LoudnessTargets
{
    struct Preset
    {
        const char* id;
        const char* title;              // what the window's choice shows
        double targetLufs, toleranceLu, maxTruePeakDbtp;
        double maxShortTermLufs = LoudnessTarget::noLimit;
    };

    /* Where each figure comes from:
       - EBU R 128 "Loudness normalisation and permitted maximum level of audio signals":
         programme loudness -23.0 LUFS, maximum permitted true peak -1 dBTP; v3.0 (June 2014)
         restricted the tolerance to ±0.5 LU generally, keeping ±1.0 LU for live programmes where
         exact normalisation is not practicable. v4.0 (August 2020) splits it into production
         (±1 LU) and QC (±0.2 LU) tolerances; ±0.5 LU is kept here as the figure broadcasters'
         delivery requirements quote.
       - EBU R 128 s1 (supplement for short-form content such as commercials and trailers, 2014):
         -23 LUFS ±0.5 LU, -1 dBTP, and a maximum short-term loudness of -18 LUFS (or instead a
         maximum momentary of -15 LUFS; the short-term limit is the one used here).
       - ATSC A/85:2013 "Techniques for establishing and maintaining audio loudness for DTV":
         target -24 LKFS, ±2 dB; true peak -2 dBTP.
       - Free TV Australia OP-59 "Measurement and management of loudness in soundtracks for
         television broadcasting": -24 LKFS. Its ±1 LU and -2 dBTP are the figures commonly
         quoted from it; they were not read in the document's own text.
       - ARIB TR-B32 "Operational guidelines for loudness of digital television programs"
         (v1.0 2011, current v1.6 2025): -24 LKFS ±1 dB (also in NAB Japan T032); sect. 2.2.4,
         maximum permitted true peak -1 dBTP.
       - streaming-14 / streaming-16: the normalisation levels music and podcast platforms apply;
         no standard sets a tolerance, so ±1 LU and -1 dBTP are this table's choice. */
    inline constexpr Preset presets[] {
        { "ebu-r128",      "EBU R128",           -23.0, 0.5, -1.0 },
        { "ebu-r128-live", "EBU R128 live",      -23.0, 1.0, -1.0 },
        { "ebu-r128-s1",   "EBU R128 s1 (ads)",  -23.0, 0.5, -1.0, -18.0 },
        { "atsc-a85",      "ATSC A/85",          -24.0, 2.0, -2.0 },
        { "op-59",         "OP-59",              -24.0, 1.0, -2.0 },
        { "arib-tr-b32",   "ARIB TR-B32",        -24.0, 1.0, -1.0 },
        { "streaming-14",  "Streaming -14",      -14.0, 1.0, -1.0 },
        { "streaming-16",  "Streaming -16",      -16.0, 1.0, -1.0 },
    };

    inline constexpr size_t presetCount = std::size (presets);

    /** A custom target's sane range, and what it takes for a figure left out. */
    inline constexpr double lowestLufs = -60.0, highestLufs = 0.0;
    inline constexpr double defaultToleranceLu = 1.0, maxToleranceLu = 10.0;
    inline constexpr double defaultMaxTruePeakDbtp = -1.0;

    /** A preset as a target. */
    LoudnessTarget fromPreset (const Preset& preset);

    /** The preset with this id, if any. */
    std::optional<LoudnessTarget> findPreset (const juce::String& id);

    /** Reads "PRESET", "LUFS[:TOLERANCE[:MAX_TP]]" or "none" (no target: target stays empty).
        False with a one-line error for anything else. */
    bool parse (const juce::String& text, std::optional<LoudnessTarget>& target, juce::String& error);

    /** The ids, for messages and the usage: "ebu-r128, ebu-r128-live, ...". */
    juce::String presetIds();
}
