#pragma once

#include "analysis/BreakMeter.h"
#include "analysis/LoudnessAnalyzer.h"
#include "analysis/TargetVerdict.h"
#include "sources/SourceHealth.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

/** One source at the moment of a snapshot. */
struct SourceSnapshot
{
    int number = 0;                       // 1-based, in the order the sources were given
    juce::String name;                    // safe to publish: see SourceNaming
    SourceHealth health;
    LoudnessAnalyzer::Readings readings;  // as the analyzer published them (getReadings)
    std::vector<double> channelPeaksDb;   // one per channel of the format, at most ChannelLayout::maxChannels
    uint64_t reconnectsTotal = 0;
    uint64_t droppedFramesTotal = 0;
    double measuredSecondsTotal = 0.0;

    /** The source's target and its programme's verdict; both empty without a target. */
    std::optional<LoudnessTarget> target;
    std::optional<TargetVerdict> verdict;
    uint64_t truePeakOversTotal = 0;      // excursions above the target's true-peak limit

    /** An ad break that ended since the previous snapshot, judged. */
    struct EndedBreak
    {
        BreakReport report;
        bool louderThanProgramme = false;   // delta above the break tolerance
        std::optional<bool> targetMet;      // the break against the source's target, with one
    };
    std::vector<EndedBreak> endedBreaks;
    uint64_t breaksTotal = 0;
    uint64_t breaksLouderTotal = 0;
    bool inBreak = false;
    std::optional<double> lastBreakDeltaLu;   // once a break had one

    /** False for the no-value mark (and anything not finite): such a reading is not exported. */
    static bool hasValue (double reading) noexcept;

    /** The analyzer's per-channel sample peaks for its current format, at most ChannelLayout::maxChannels. */
    static std::vector<double> readChannelPeaks (const LoudnessAnalyzer& analyzer);

    /** The published sample peaks: "left"/"right" from the two peak readings for up to two
        channels, else each channel's own peak under its ChannelLayout name. */
    struct ChannelPeak { const char* channel; double peakDb; };
    std::vector<ChannelPeak> getPublishedPeaks() const;
};

/** Every source at one moment; /metrics and the log are both rendered from one of these. */
struct MonitorSnapshot
{
    juce::Time time;                      // when it was taken (rendered in UTC)
    std::vector<SourceSnapshot> sources;

    /** The log's own counts, when the monitor writes one. */
    struct LogCounts
    {
        uint64_t linesDropped = 0;        // the writer could not keep up
        uint64_t writeErrors = 0;         // writes (or opens) that failed
    };
    std::optional<LogCounts> log;

    /** Whether the configuration read last (at start or on SIGHUP) was taken. */
    struct ConfigReload
    {
        bool lastSuccessful = true;
        juce::Time lastSuccess;           // when it last was
    };
    std::optional<ConfigReload> config;
};

/** The shortest text that reads back as exactly this number ("-23.1", "0", "1e-05");
    "NaN", "+Inf" and "-Inf" for the rest. The same text goes to the metrics and the log. */
std::string formatNumber (double value);

/** ISO 8601 in UTC with milliseconds: "2026-12-16T19:02:46.123Z". */
std::string formatUtcTime (juce::Time time);
