#include "PrometheusExposition.h"

#include "analysis/ReadingTable.h"

#include <functional>
#include <optional>

namespace PrometheusExposition
{
namespace
{
    std::string sourceLabels (const SourceSnapshot& source)
    {
        return "source=\"" + std::to_string (source.number) + "\",name=\"" + escapeLabelValue (source.name) + "\"";
    }

    void family (std::string& out, const char* name, const char* type, const char* help)
    {
        out += "# HELP ";
        out += name;
        out += ' ';
        out += help;
        out += "\n# TYPE ";
        out += name;
        out += ' ';
        out += type;
        out += '\n';
    }

    void sample (std::string& out, const char* name, const std::string& labels, double value)
    {
        out += name;
        out += '{';
        out += labels;
        out += "} ";
        out += formatNumber (value);
        out += '\n';
    }

    void readingFamilies (std::string& out, const MonitorSnapshot& snapshot)
    {
        for (const auto& row : ReadingTable::rows)
        {
            if (row.metricName == nullptr)
                continue;

            family (out, row.metricName, "gauge", row.metricHelp);
            for (const auto& source : snapshot.sources)
                if (const auto value = source.readings.*row.value; row.hasValue (value))
                    sample (out, row.metricName, sourceLabels (source), value);
        }
    }

    void peakFamily (std::string& out, const MonitorSnapshot& snapshot)
    {
        family (out, "halvarin_sample_peak_dbfs", "gauge", "Sample peak of each channel in the last measured block, dBFS.");
        for (const auto& source : snapshot.sources)
            for (const auto& peak : source.getPublishedPeaks())
                if (SourceSnapshot::hasValue (peak.peakDb))
                    sample (out, "halvarin_sample_peak_dbfs",
                            sourceLabels (source) + ",channel=\"" + peak.channel + "\"", peak.peakDb);
    }

    void healthFamilies (std::string& out, const MonitorSnapshot& snapshot)
    {
        family (out, "halvarin_source_up", "gauge", "1 while audio arrives at real-time pace (live or silent), else 0.");
        for (const auto& source : snapshot.sources)
        {
            const auto state = source.health.state;
            sample (out, "halvarin_source_up", sourceLabels (source),
                    state == HealthState::Live || state == HealthState::Silent ? 1.0 : 0.0);
        }

        family (out, "halvarin_source_health", "gauge", "1 for the source's current health state, 0 for the others.");
        for (const auto& source : snapshot.sources)
            for (const auto state : allHealthStates)
                sample (out, "halvarin_source_health",
                        sourceLabels (source) + ",state=\"" + getHealthWord (state) + "\"",
                        source.health.state == state ? 1.0 : 0.0);
    }

    /** One family of the target's figures or verdict, a sample for each source that has a value. */
    void targetFamily (std::string& out, const MonitorSnapshot& snapshot, const char* name, const char* type, const char* help,
                       const std::function<std::optional<double> (const SourceSnapshot&)>& value)
    {
        family (out, name, type, help);
        for (const auto& source : snapshot.sources)
            if (source.target.has_value())
                if (const auto v = value (source))
                    sample (out, name, sourceLabels (source), *v);
    }

    void targetFamilies (std::string& out, const MonitorSnapshot& snapshot)
    {
        using S = SourceSnapshot;
        targetFamily (out, snapshot, "halvarin_target_lufs", "gauge", "The source's target programme loudness, LUFS.",
                      [] (const S& s) { return std::optional (s.target->targetLufs); });
        targetFamily (out, snapshot, "halvarin_target_tolerance_lu", "gauge", "Tolerance either side of the target, LU.",
                      [] (const S& s) { return std::optional (s.target->toleranceLu); });
        targetFamily (out, snapshot, "halvarin_target_true_peak_dbtp", "gauge", "The target's true-peak limit, dBTP.",
                      [] (const S& s) { return std::optional (s.target->maxTruePeakDbtp); });
        targetFamily (out, snapshot, "halvarin_target_short_term_lufs", "gauge", "The target's short-term loudness limit, LUFS, where it has one.",
                      [] (const S& s) { return s.target->hasShortTermLimit() ? std::optional (s.target->maxShortTermLufs) : std::nullopt; });
        targetFamily (out, snapshot, "halvarin_target_deviation_lu", "gauge",
                      "Integrated loudness of the programme (since start, reset or the last ad break) minus the target, LU.",
                      [] (const S& s) { return s.verdict->deviationLu; });
        targetFamily (out, snapshot, "halvarin_target_met", "gauge",
                      "1 while the programme is within tolerance and under the limits, else 0; absent until decided.",
                      [] (const S& s) { return s.verdict->met.has_value() ? std::optional (*s.verdict->met ? 1.0 : 0.0) : std::nullopt; });
        targetFamily (out, snapshot, "halvarin_true_peak_overs_total", "counter",
                      "Excursions of the true peak above the target's limit since start.",
                      [] (const S& s) { return std::optional ((double) s.truePeakOversTotal); });
    }

    void counterFamily (std::string& out, const MonitorSnapshot& snapshot, const char* name, const char* help,
                        const std::function<double (const SourceSnapshot&)>& value)
    {
        family (out, name, "counter", help);
        for (const auto& source : snapshot.sources)
            sample (out, name, sourceLabels (source), value (source));
    }
}

std::string escapeLabelValue (const juce::String& value)
{
    std::string escaped;
    for (const auto c : value.toStdString())
    {
        if (c == '\\')       escaped += "\\\\";
        else if (c == '"')   escaped += "\\\"";
        else if (c == '\n')  escaped += "\\n";
        else                 escaped += c;
    }
    return escaped;
}

std::string render (const MonitorSnapshot& snapshot)
{
    std::string out;
    out.reserve (1024 + snapshot.sources.size() * 2048);

    readingFamilies (out, snapshot);
    peakFamily (out, snapshot);
    healthFamilies (out, snapshot);
    targetFamilies (out, snapshot);

    counterFamily (out, snapshot, "halvarin_breaks_total", "Ad breaks measured to their end since start.",
                   [] (const SourceSnapshot& s) { return (double) s.breaksTotal; });
    counterFamily (out, snapshot, "halvarin_breaks_louder_than_programme_total",
                   "Ad breaks whose integrated loudness exceeded their programme's by more than the break tolerance.",
                   [] (const SourceSnapshot& s) { return (double) s.breaksLouderTotal; });
    family (out, "halvarin_in_break", "gauge", "1 while the stream marks an ad break, else 0.");
    for (const auto& source : snapshot.sources)
        sample (out, "halvarin_in_break", sourceLabels (source), source.inBreak ? 1.0 : 0.0);
    family (out, "halvarin_last_break_delta_lu", "gauge", "Integrated loudness of the last ad break minus its programme's, LU.");
    for (const auto& source : snapshot.sources)
        if (source.lastBreakDeltaLu.has_value())
            sample (out, "halvarin_last_break_delta_lu", sourceLabels (source), *source.lastBreakDeltaLu);

    counterFamily (out, snapshot, "halvarin_reconnects_total", "Episodes of reconnecting since start.",
                   [] (const SourceSnapshot& s) { return (double) s.reconnectsTotal; });
    counterFamily (out, snapshot, "halvarin_dropped_frames_total", "Audio frames lost before measurement since start.",
                   [] (const SourceSnapshot& s) { return (double) s.droppedFramesTotal; });
    counterFamily (out, snapshot, "halvarin_measured_seconds_total", "Seconds of audio measured since start.",
                   [] (const SourceSnapshot& s) { return s.measuredSecondsTotal; });

    if (snapshot.log.has_value())
    {
        family (out, "halvarin_log_lines_dropped_total", "counter", "Log lines dropped because the log's file did not take them in time.");
        out += "halvarin_log_lines_dropped_total " + std::to_string (snapshot.log->linesDropped) + "\n";
        family (out, "halvarin_log_write_errors_total", "counter", "Failed writes to the log's file.");
        out += "halvarin_log_write_errors_total " + std::to_string (snapshot.log->writeErrors) + "\n";
    }

    if (snapshot.config.has_value())
    {
        family (out, "halvarin_config_last_reload_successful", "gauge", "Whether the last configuration reload attempt was successful.");
        out += "halvarin_config_last_reload_successful " + std::string (snapshot.config->lastSuccessful ? "1" : "0") + "\n";
        family (out, "halvarin_config_last_reload_success_timestamp_seconds", "gauge", "Timestamp of the last successful configuration reload.");
        out += "halvarin_config_last_reload_success_timestamp_seconds "
             + formatNumber ((double) snapshot.config->lastSuccess.toMilliseconds() / 1000.0) + "\n";
    }

    // Unix time of the snapshot, the same moment as the "time" of its log lines: a reader can
    // match a scrape to its lines, and tell a page that stopped changing from a live one.
    family (out, "halvarin_snapshot_timestamp_seconds", "gauge", "When the readings on this page were taken, Unix time in seconds.");
    out += "halvarin_snapshot_timestamp_seconds ";
    out += formatNumber ((double) snapshot.time.toMilliseconds() / 1000.0);
    out += '\n';

    return out;
}
}
