#include "analysis/LoudnessAnalyzer.h"
#include "app/monitor/JsonLinesLog.h"
#include "app/monitor/MonitorSnapshot.h"
#include "app/monitor/PrometheusExposition.h"
#include "app/monitor/SourceNaming.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <map>
#include <tuple>
#include <fcntl.h>
#include <optional>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using halvarin::test::TempDir;

namespace
{
    constexpr auto secretUrl = "https://monitor:s3cr3t@cdn.example:8443/live/ch1/master.m3u8?token=T0KEN&sig=abc#t=5";

    /** Four sources that between them use every path of the renderers. */
    MonitorSnapshot makeSnapshot()
    {
        MonitorSnapshot snapshot;
        snapshot.time = juce::Time (2026, 11, 16, 19, 2, 46, 123, false);

        SourceSnapshot stereo;
        stereo.number = 1;
        stereo.name = "Studio A";
        stereo.health = { HealthState::Live };
        stereo.readings = { -23.1, -22.85, -23.0, 5.5, -1.25, -18.5, -20.0, -3.5, -4.25 };
        stereo.channelPeaksDb = { -3.5, -4.25 };
        stereo.reconnectsTotal = 1;
        stereo.measuredSecondsTotal = 3600.5;

        SourceSnapshot surround;
        surround.number = 2;
        surround.name = "Stage \"B\" \\ left\nside";
        surround.health = { HealthState::Silent };
        surround.readings.peakLeftDb = -6.0;
        surround.readings.peakRightDb = -7.0;
        surround.channelPeaksDb = { -6.0, -7.0, -70.0, -80.5, -9.0, -10.0 };
        surround.droppedFramesTotal = 4800;
        surround.measuredSecondsTotal = 12.0;

        SourceSnapshot failed;
        failed.number = 3;
        failed.name = SourceNaming::publishedName ({}, false, secretUrl);
        failed.health = { HealthState::Error, 0, "Open failed (err=-111)" };

        SourceSnapshot octo;
        octo.number = 4;
        octo.name = "Hall 7.1";
        octo.health = { HealthState::Reconnecting, 2 };
        octo.readings.integratedLufs = -24.5;
        octo.channelPeaksDb = { -1, -2, -3, -4, -5, -6, -7, -8 };
        octo.reconnectsTotal = 3;

        // Targets: met, not yet decided, and missed by 1.5 LU; the surround has none.
        const auto judged = [] (SourceSnapshot& source, const char* target, uint64_t overs)
        {
            juce::String error;
            [[maybe_unused]] const auto parsed = LoudnessTargets::parse (target, source.target, error);
            source.verdict = TargetVerdict::judge (*source.target, ProgrammeReadings::sinceReset (source.readings));
            source.truePeakOversTotal = overs;
        };
        judged (stereo, "ebu-r128", 0);
        judged (failed, "ebu-r128-s1", 0);
        judged (octo, "-26:1:-2", 2);

        // Breaks: the stereo source's second ended louder than its programme and a third runs;
        // the octo's, undated, came out quieter. Judged as the monitor judges them.
        BreakReport louder;
        louder.number = 2;
        louder.startSeconds = 612.5;
        louder.durationSeconds = 30.0;
        louder.integratedLufs = -19.5;
        louder.maxMomentaryLufs = -15.25;
        louder.maxShortTermLufs = -17.0;
        louder.truePeakDbtp = -1.5;
        louder.programmeIntegratedLufs = -23.0;
        louder.startDateMs = juce::Time (2026, 11, 16, 19, 2, 10, 0, false).toMilliseconds();
        stereo.endedBreaks.push_back ({ louder, true, false });
        stereo.breaksTotal = 2;
        stereo.breaksLouderTotal = 1;
        stereo.inBreak = true;
        stereo.lastBreakDeltaLu = 3.5;

        BreakReport quieter;
        quieter.number = 1;
        quieter.durationSeconds = 12.0;
        quieter.integratedLufs = -26.0;
        quieter.programmeIntegratedLufs = -24.5;
        octo.endedBreaks.push_back ({ quieter, false, std::nullopt });
        octo.breaksTotal = 1;
        octo.lastBreakDeltaLu = -1.5;

        snapshot.sources = { stereo, surround, failed, octo };
        return snapshot;
    }

    /** A sample's identity: family name and its labels as rendered. */
    using SeriesKey = std::pair<std::string, std::string>;

    /** The samples of an exposition text: family{labels} -> value. */
    std::map<SeriesKey, double> parseExposition (const std::string& text)
    {
        std::map<SeriesKey, double> samples;
        for (const auto& line : juce::StringArray::fromLines (juce::String (text)))
        {
            if (line.isEmpty() || line.startsWith ("#"))
                continue;

            if (! line.containsChar ('{'))
            {
                samples[{ line.upToFirstOccurrenceOf (" ", false, false).toStdString(), {} }]
                    = line.fromFirstOccurrenceOf (" ", false, false).getDoubleValue();
                continue;
            }

            const auto labelsEnd = line.lastIndexOf ("} ");
            samples[{ line.upToFirstOccurrenceOf ("{", false, false).toStdString(),
                      line.substring (line.indexOf ("{") + 1, labelsEnd).toStdString() }]
                = line.substring (labelsEnd + 2).getDoubleValue();
        }
        return samples;
    }

    juce::String readFile (const juce::File& file) { return file.loadFileAsString(); }

    /** The lines one write of the snapshot adds: one per source, one per ended break. */
    int linesOf (const MonitorSnapshot& snapshot)
    {
        auto lines = (int) snapshot.sources.size();
        for (const auto& source : snapshot.sources)
            lines += (int) source.endedBreaks.size();
        return lines;
    }
}

TEST (SourceNaming, UrlsLoseUserInfoQueryAndFragment)
{
    struct Case { const char* url; const char* published; };
    const Case cases[] {
        { secretUrl,                                   "https://cdn.example:8443/live/ch1/master.m3u8" },
        { "http://a@b:c@host/x.m3u8",                  "http://host/x.m3u8" },
        { "https://host?token=1",                      "https://host" },
        { "https://host#frag",                         "https://host" },
        { "https://host/a@b/c.m3u8?x=1",               "https://host/a@b/c.m3u8" },
        { "https://[::1]:8080/a.mpd?x",                "https://[::1]:8080/a.mpd" },
        { "rtmp://user:pw@h/app/stream",               "rtmp://h/app/stream" },
        { "HTTPS://User@Host/P",                       "HTTPS://Host/P" },
        { "https://www.youtube.com/watch?v=abc",       "https://www.youtube.com/watch" },
        { "https://host/plain/path.m3u8",              "https://host/plain/path.m3u8" },
        { "recordings/a?b.wav",                        "recordings/a?b.wav" },
        { "/srv/media/show.mp4",                       "/srv/media/show.mp4" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (SourceNaming::stripUrlSecrets (c.url), c.published) << c.url;

    EXPECT_EQ (SourceNaming::publishedName ("Main\nfeed\t1", false, secretUrl), "Main feed 1");
    EXPECT_EQ (SourceNaming::publishedName ({}, true, "Halvarin Eight"), "Halvarin Eight");
}

// A token in a URL's path reaches no label and no log line: a URL without a name of its own is
// published as its host and its last path segment.
TEST (SourceNaming, UrlsArePublishedAsTheirHostAndLastPathSegment)
{
    const auto ellipsis = juce::String::charToString ((juce::juce_wchar) 0x2026);
    struct Case { juce::String url; juce::String published; };
    const Case cases[] {
        { secretUrl,                                       "cdn.example:8443/" + ellipsis + "/master.m3u8" },
        { "https://cdn.example/live/SECRET/index.m3u8",    "cdn.example/" + ellipsis + "/index.m3u8" },
        { "https://cdn.example/index.m3u8?token=1",        "cdn.example/index.m3u8" },
        { "http://u:p@host//live.mpd/",                    "host/live.mpd" },
        { "https://host",                                  "host" },
        { "https://[::1]:8080/a/b.mpd#x",                  "[::1]:8080/" + ellipsis + "/b.mpd" },
        { "https://www.youtube.com/watch?v=abc_D-1&list=PRIVATE&t=3", "www.youtube.com/watch?v=abc_D-1" },
        { "https://www.youtube.com/watch?list=PRIVATE",    "www.youtube.com/watch" },
        { "https://www.youtube.com/watch?v=a%2Fb",         "www.youtube.com/watch" },
        { "https://youtu.be/abc123?si=TRACKING",           "youtu.be/abc123" },
        { "/srv/media/show.mp4",                           "/srv/media/show.mp4" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (SourceNaming::publishedName ({}, false, c.url), c.published) << c.url;
}

TEST (MonitorSnapshot, NumbersAndTime)
{
    struct Case { double value; const char* text; };
    const Case cases[] {
        { -23.1, "-23.1" }, { 0.0, "0" }, { -0.0, "0" }, { 3600.5, "3600.5" }, { 1e-5, "1e-05" },
        { -70.00000000000001, "-70.00000000000001" }, { std::nan (""), "NaN" },
        { INFINITY, "+Inf" }, { -INFINITY, "-Inf" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (formatNumber (c.value), c.text);

    EXPECT_EQ (formatUtcTime (juce::Time (2026, 11, 16, 19, 2, 46, 123, false)), "2026-12-16T19:02:46.123Z");
    EXPECT_EQ (formatUtcTime (juce::Time (1969, 11, 31, 23, 59, 59, 5, false)), "1969-12-31T23:59:59.005Z");
}

TEST (MonitorSnapshot, ReadsAnAnalyzersReadingsAndPeaksPerChannel)
{
    LoudnessAnalyzer analyzer;
    EXPECT_TRUE (SourceSnapshot::readChannelPeaks (analyzer).empty());

    ASSERT_TRUE (analyzer.init (48000, 6));
    // Channel c at -(c + 1) * 3 dBFS, the centre channel all zeros.
    std::vector<float> block (48000 * 6);
    for (size_t frame = 0; frame < 48000; ++frame)
        for (size_t c = 0; c < 6; ++c)
            block[frame * 6 + c] = c == 2 ? 0.0f : (float) (std::pow (10.0, -3.0 * (double) (c + 1) / 20.0)
                                                            * std::sin (2.0 * juce::MathConstants<double>::pi * 997.0 * (double) frame / 48000.0));
    analyzer.process (block.data(), 48000);

    const auto readings = analyzer.getReadings();
    EXPECT_EQ (readings.momentaryLufs, analyzer.getReadings().momentaryLufs);
    EXPECT_EQ (readings.integratedLufs, analyzer.getReadings().integratedLufs);
    EXPECT_EQ (readings.peakLeftDb, analyzer.getReadings().peakLeftDb);
    EXPECT_EQ (readings.peakRightDb, analyzer.getReadings().peakRightDb);
    EXPECT_TRUE (SourceSnapshot::hasValue (readings.momentaryLufs));

    const auto peaks = SourceSnapshot::readChannelPeaks (analyzer);
    ASSERT_EQ (peaks.size(), 6u);
    for (size_t c = 0; c < 6; ++c)
        if (c == 2)
            EXPECT_EQ (peaks[c], LoudnessAnalyzer::noValue);
        else
            EXPECT_NEAR (peaks[c], -3.0 * (double) (c + 1), 0.01) << c;
}

TEST (PrometheusExposition, PassesPromtoolAndCarriesEveryFamily)
{
    TempDir dir;
    const auto file = dir / "metrics.txt";
    ASSERT_TRUE (file.replaceWithText (PrometheusExposition::render (makeSnapshot()), false, false, "\n"));

    juce::String output;
    const auto code = halvarin::test::run ({ "/bin/sh", "-c", juce::String (HALVARIN_PROMTOOL) + " check metrics < '" + file.getFullPathName() + "'" },
                                           30000, &output);
    EXPECT_EQ (code, 0) << output;

    const auto text = readFile (file);
    for (const auto* family : { "halvarin_momentary_lufs gauge", "halvarin_short_term_lufs gauge",
                                "halvarin_integrated_lufs gauge", "halvarin_loudness_range_lu gauge",
                                "halvarin_true_peak_dbtp gauge", "halvarin_max_momentary_lufs gauge",
                                "halvarin_max_short_term_lufs gauge", "halvarin_sample_peak_dbfs gauge",
                                "halvarin_source_up gauge", "halvarin_source_health gauge",
                                "halvarin_reconnects_total counter", "halvarin_dropped_frames_total counter",
                                "halvarin_measured_seconds_total counter", "halvarin_snapshot_timestamp_seconds gauge",
                                "halvarin_target_lufs gauge", "halvarin_target_tolerance_lu gauge",
                                "halvarin_target_true_peak_dbtp gauge", "halvarin_target_short_term_lufs gauge",
                                "halvarin_target_deviation_lu gauge", "halvarin_target_met gauge",
                                "halvarin_true_peak_overs_total counter", "halvarin_breaks_total counter",
                                "halvarin_breaks_louder_than_programme_total counter", "halvarin_in_break gauge",
                                "halvarin_last_break_delta_lu gauge" })
        EXPECT_TRUE (text.contains (juce::String ("# TYPE ") + family)) << family;
}

TEST (PrometheusExposition, SeriesValuesLabelsAndGaps)
{
    const auto text = PrometheusExposition::render (makeSnapshot());
    const auto samples = parseExposition (text);
    const auto value = [&] (const char* family, const std::string& labels) -> std::optional<double>
    {
        const auto found = samples.find ({ family, labels });
        return found == samples.end() ? std::nullopt : std::optional<double> (found->second);
    };

    const std::string s1 = "source=\"1\",name=\"Studio A\"";
    const std::string s2 = R"(source="2",name="Stage \"B\" \\ left\nside")";
    const std::string s3 = "source=\"3\",name=\"cdn.example:8443/\xe2\x80\xa6/master.m3u8\"";
    const std::string s4 = "source=\"4\",name=\"Hall 7.1\"";

    EXPECT_EQ (value ("halvarin_momentary_lufs", s1), -23.1);
    EXPECT_EQ (value ("halvarin_short_term_lufs", s1), -22.85);
    EXPECT_EQ (value ("halvarin_integrated_lufs", s1), -23.0);
    EXPECT_EQ (value ("halvarin_loudness_range_lu", s1), 5.5);
    EXPECT_EQ (value ("halvarin_true_peak_dbtp", s1), -1.25);
    EXPECT_EQ (value ("halvarin_max_momentary_lufs", s1), -18.5);
    EXPECT_EQ (value ("halvarin_max_short_term_lufs", s1), -20.0);
    EXPECT_EQ (value ("halvarin_sample_peak_dbfs", s1 + ",channel=\"left\""), -3.5);
    EXPECT_EQ (value ("halvarin_sample_peak_dbfs", s1 + ",channel=\"right\""), -4.25);
    EXPECT_EQ (value ("halvarin_reconnects_total", s1), 1.0);
    EXPECT_EQ (value ("halvarin_measured_seconds_total", s1), 3600.5);
    EXPECT_EQ (value ("halvarin_dropped_frames_total", s2), 4800.0);

    // No value yet: no series; the loudness range starts at a real 0.
    EXPECT_EQ (value ("halvarin_momentary_lufs", s2), std::nullopt);
    EXPECT_EQ (value ("halvarin_integrated_lufs", s3), std::nullopt);
    EXPECT_EQ (value ("halvarin_true_peak_dbtp", s4), std::nullopt);
    EXPECT_EQ (value ("halvarin_integrated_lufs", s4), -24.5);
    EXPECT_EQ (value ("halvarin_loudness_range_lu", s3), 0.0);

    // More than two channels: each under its own name; a silent channel has no series.
    EXPECT_EQ (value ("halvarin_sample_peak_dbfs", s2 + ",channel=\"LFE\""), -80.5);
    EXPECT_EQ (value ("halvarin_sample_peak_dbfs", s2 + ",channel=\"C\""), std::nullopt);
    EXPECT_EQ (value ("halvarin_sample_peak_dbfs", s2 + ",channel=\"left\""), std::nullopt);
    // 7.1 in FFmpeg's order: the back pair before the side pair.
    EXPECT_EQ (value ("halvarin_sample_peak_dbfs", s4 + ",channel=\"Lb\""), -5.0);
    EXPECT_EQ (value ("halvarin_sample_peak_dbfs", s4 + ",channel=\"Rs\""), -8.0);

    // Health: one series per state, exactly one of them 1; up while audio arrives.
    const std::pair<std::string, const char*> current[] { { s1, "live" }, { s2, "silent" }, { s3, "error" }, { s4, "reconnecting" } };
    for (const auto& [labels, word] : current)
    {
        SCOPED_TRACE (word);
        double sum = 0;
        for (const auto state : allHealthStates)
        {
            const auto v = value ("halvarin_source_health", labels + ",state=\"" + getHealthWord (state) + "\"");
            ASSERT_TRUE (v.has_value()) << getHealthWord (state);
            sum += *v;
        }
        EXPECT_EQ (sum, 1.0);
        EXPECT_EQ (value ("halvarin_source_health", labels + ",state=\"" + word + "\""), 1.0);
    }
    EXPECT_EQ (value ("halvarin_source_up", s1), 1.0);
    EXPECT_EQ (value ("halvarin_source_up", s2), 1.0);
    EXPECT_EQ (value ("halvarin_source_up", s3), 0.0);
    EXPECT_EQ (value ("halvarin_source_up", s4), 0.0);

    // Targets: their figures for each source that has one, the deviation and verdict once there
    // is an integrated value (or a limit already exceeded), nothing for a source without.
    EXPECT_EQ (value ("halvarin_target_lufs", s1), -23.0);
    EXPECT_EQ (value ("halvarin_target_tolerance_lu", s1), 0.5);
    EXPECT_EQ (value ("halvarin_target_true_peak_dbtp", s1), -1.0);
    EXPECT_EQ (value ("halvarin_target_short_term_lufs", s1), std::nullopt);
    EXPECT_EQ (value ("halvarin_target_deviation_lu", s1), 0.0);
    EXPECT_EQ (value ("halvarin_target_met", s1), 1.0);
    EXPECT_EQ (value ("halvarin_true_peak_overs_total", s1), 0.0);

    EXPECT_EQ (value ("halvarin_target_short_term_lufs", s3), -18.0);
    EXPECT_EQ (value ("halvarin_target_deviation_lu", s3), std::nullopt);
    EXPECT_EQ (value ("halvarin_target_met", s3), std::nullopt);

    EXPECT_EQ (value ("halvarin_target_lufs", s4), -26.0);
    EXPECT_EQ (value ("halvarin_target_true_peak_dbtp", s4), -2.0);
    EXPECT_EQ (value ("halvarin_target_deviation_lu", s4), 1.5);
    EXPECT_EQ (value ("halvarin_target_met", s4), 0.0);
    EXPECT_EQ (value ("halvarin_true_peak_overs_total", s4), 2.0);

    for (const auto* family : { "halvarin_target_lufs", "halvarin_target_tolerance_lu", "halvarin_target_true_peak_dbtp",
                                "halvarin_target_deviation_lu", "halvarin_target_met", "halvarin_true_peak_overs_total" })
        EXPECT_EQ (value (family, s2), std::nullopt) << family;

    // Breaks: counted for every source, the last delta once there was one.
    EXPECT_EQ (value ("halvarin_breaks_total", s1), 2.0);
    EXPECT_EQ (value ("halvarin_breaks_louder_than_programme_total", s1), 1.0);
    EXPECT_EQ (value ("halvarin_in_break", s1), 1.0);
    EXPECT_EQ (value ("halvarin_last_break_delta_lu", s1), 3.5);
    EXPECT_EQ (value ("halvarin_breaks_total", s2), 0.0);
    EXPECT_EQ (value ("halvarin_in_break", s2), 0.0);
    EXPECT_EQ (value ("halvarin_last_break_delta_lu", s2), std::nullopt);
    EXPECT_EQ (value ("halvarin_last_break_delta_lu", s4), -1.5);

    // The snapshot's own time, to the millisecond, matches a scrape to its log lines.
    EXPECT_EQ (value ("halvarin_snapshot_timestamp_seconds", {}), (double) makeSnapshot().time.toMilliseconds() / 1000.0);

    for (const auto* secret : { "s3cr3t", "monitor:", "T0KEN", "sig=", "t=5" })
        EXPECT_EQ (text.find (secret), std::string::npos) << secret;
}

TEST (JsonLinesLog, OneValidLinePerSourceThatAgreesWithTheMetrics)
{
    TempDir dir;
    const auto file = dir / "monitor.jsonl";
    ASSERT_TRUE (file.replaceWithText ("{\"earlier\":true}\n", false, false, "\n"));

    const auto snapshot = makeSnapshot();
    {
        JsonLinesLog log (file.getFullPathName());
        ASSERT_TRUE (log.isOpen()) << log.getLastError();
        ASSERT_TRUE (log.write (snapshot));
        ASSERT_TRUE (log.flush (5000));
    }

    const auto lines = juce::StringArray::fromLines (readFile (file).trimEnd());
    ASSERT_EQ (lines.size(), 1 + (int) snapshot.sources.size() + 2);   // and a line per ended break
    EXPECT_EQ (lines[0], "{\"earlier\":true}");

    juce::String output;
    EXPECT_EQ (halvarin::test::run ({ "python3", "-c", "import json,sys\nfor l in open(sys.argv[1]): json.loads(l)", file.getFullPathName() },
                                    30000, &output), 0) << output;

    // Every reading in the log equals its series in the metrics of the same snapshot.
    const auto metrics = parseExposition (PrometheusExposition::render (snapshot));
    const std::pair<const char*, const char*> fields[] {
        { "momentary_lufs", "halvarin_momentary_lufs" }, { "short_term_lufs", "halvarin_short_term_lufs" },
        { "integrated_lufs", "halvarin_integrated_lufs" }, { "loudness_range_lu", "halvarin_loudness_range_lu" },
        { "true_peak_dbtp", "halvarin_true_peak_dbtp" }, { "max_momentary_lufs", "halvarin_max_momentary_lufs" },
        { "max_short_term_lufs", "halvarin_max_short_term_lufs" }, { "reconnects_total", "halvarin_reconnects_total" },
        { "dropped_frames_total", "halvarin_dropped_frames_total" }, { "measured_seconds_total", "halvarin_measured_seconds_total" },
        { "target_lufs", "halvarin_target_lufs" }, { "target_deviation_lu", "halvarin_target_deviation_lu" },
        { "target_met", "halvarin_target_met" }, { "true_peak_overs_total", "halvarin_true_peak_overs_total" },
    };

    for (int i = 1; i <= (int) snapshot.sources.size(); ++i)
    {
        SCOPED_TRACE (lines[i]);
        juce::var object;
        ASSERT_TRUE (juce::JSON::parse (lines[i], object).wasOk());

        const auto& source = snapshot.sources[(size_t) i - 1];
        EXPECT_EQ (object["time"].toString(), "2026-12-16T19:02:46.123Z");
        EXPECT_EQ ((int) object["source"], source.number);
        EXPECT_EQ (object["name"].toString(), source.name);
        EXPECT_EQ (object["health"].toString(), source.health.getWord());
        // Only the lines of events carry one; these are the once-a-second lines.
        EXPECT_FALSE (object.hasProperty ("event"));
        EXPECT_EQ (object.hasProperty ("target"), source.target.has_value());

        const auto labels = "source=\"" + std::to_string (source.number) + "\",name=\""
                          + PrometheusExposition::escapeLabelValue (source.name) + "\"";
        for (const auto& [field, family] : fields)
        {
            const auto series = metrics.find ({ family, labels });
            const auto logged = object[field];
            if (series == metrics.end())
                EXPECT_TRUE (logged.isVoid()) << field;   // null in the log, absent from the metrics
            else
                EXPECT_EQ ((double) logged, series->second) << field;
        }

        auto* peaks = object["sample_peaks_dbfs"].getDynamicObject();
        ASSERT_NE (peaks, nullptr);
        for (const auto& peak : source.getPublishedPeaks())
        {
            const auto series = metrics.find ({ "halvarin_sample_peak_dbfs", labels + ",channel=\"" + peak.channel + "\"" });
            const auto logged = peaks->getProperty (peak.channel);
            if (series == metrics.end())
                EXPECT_TRUE (logged.isVoid()) << peak.channel;
            else
                EXPECT_EQ ((double) logged, series->second) << peak.channel;
        }
    }

    // The breaks follow the second's lines, each a line of its own.
    juce::var louder, quieter;
    ASSERT_TRUE (juce::JSON::parse (lines[5], louder).wasOk());
    ASSERT_TRUE (juce::JSON::parse (lines[6], quieter).wasOk());
    const std::pair<const char*, juce::var> louderFields[] {
        { "time", "2026-12-16T19:02:46.123Z" }, { "event", "break" }, { "source", 1 }, { "name", "Studio A" },
        { "start", "2026-12-16T19:02:10.000Z" }, { "start_seconds", 612.5 }, { "duration_seconds", 30.0 },
        { "integrated_lufs", -19.5 }, { "max_momentary_lufs", -15.25 }, { "max_short_term_lufs", -17.0 },
        { "true_peak_dbtp", -1.5 }, { "programme_integrated_lufs", -23.0 }, { "delta_lu", 3.5 },
        { "louder_than_programme", true }, { "target_met", false },
    };
    for (const auto& [field, expected] : louderFields)
        EXPECT_EQ (louder[field], expected) << field;
    EXPECT_EQ (louder.getDynamicObject()->getProperties().size(), (int) std::size (louderFields));

    EXPECT_EQ ((int) quieter["source"], 4);
    EXPECT_TRUE (quieter["start"].isVoid());          // an undated break: null
    EXPECT_TRUE (quieter["true_peak_dbtp"].isVoid()); // never measured: null
    EXPECT_EQ ((double) quieter["delta_lu"], -1.5);
    EXPECT_EQ (quieter["louder_than_programme"], juce::var (false));
    EXPECT_TRUE (quieter.getDynamicObject()->hasProperty ("target_met"));   // the source has a target, undecided
    EXPECT_TRUE (quieter["target_met"].isVoid());

    EXPECT_TRUE (lines[3].contains ("\"error\":\"Open failed (err=-111)\""));
    EXPECT_TRUE (lines[4].contains ("\"reconnect_attempt\":2"));
    EXPECT_FALSE (readFile (file).contains ("s3cr3t"));
}

TEST (JsonLinesLog, ReopensOnRequestForRotation)
{
    TempDir dir;
    const auto file = dir / "monitor.jsonl";
    const auto rotated = dir / "monitor.jsonl.1";
    const auto snapshot = makeSnapshot();
    const auto sources = linesOf (snapshot);
    const auto lineCount = [] (const juce::File& f) { return juce::StringArray::fromLines (f.loadFileAsString().trimEnd()).size(); };

    JsonLinesLog log (file.getFullPathName());
    ASSERT_TRUE (log.write (snapshot));
    ASSERT_TRUE (log.flush (5000));
    EXPECT_EQ (lineCount (file), sources);

    ASSERT_TRUE (file.moveFileTo (rotated));
    ASSERT_TRUE (log.write (snapshot));       // still the old file until asked
    ASSERT_TRUE (log.flush (5000));
    EXPECT_EQ (lineCount (rotated), 2 * sources);
    EXPECT_FALSE (file.exists());

    log.requestReopen();
    ASSERT_TRUE (log.write (snapshot));
    ASSERT_TRUE (log.flush (5000));
    EXPECT_EQ (lineCount (rotated), 2 * sources);
    EXPECT_EQ (lineCount (file), sources);
}

TEST (JsonLinesLog, AnUnwritablePathFailsQuietlyAndIsRetried)
{
    TempDir dir;
    const auto folder = dir / "not-yet";
    const auto file = folder.getChildFile ("monitor.jsonl");

    JsonLinesLog log (file.getFullPathName());
    EXPECT_FALSE (log.isOpen());
    EXPECT_TRUE (log.getLastError().contains (file.getFullPathName()));
    EXPECT_FALSE (log.write (makeSnapshot()));
    ASSERT_TRUE (log.flush (5000));
    EXPECT_EQ (log.getWriteErrors(), (uint64_t) linesOf (makeSnapshot()));   // each line that found no file

    ASSERT_TRUE (folder.createDirectory());
    log.write (makeSnapshot());
    ASSERT_TRUE (log.flush (5000));
    EXPECT_TRUE (log.isOpen());
    EXPECT_TRUE (log.write (makeSnapshot()));
    ASSERT_TRUE (log.flush (5000));
    EXPECT_EQ (juce::StringArray::fromLines (file.loadFileAsString().trimEnd()).size(), 2 * linesOf (makeSnapshot()));
}

// A file that stops taking lines never holds up the monitor: a FIFO whose reader never reads
// (a hung log shipper) fills, and from then on lines queue, then are dropped and counted, while
// every write returns at once and closing the log leaves the stuck writer behind. Before, the
// monitor's own thread blocked in write(2): snapshots froze and SIGTERM went unanswered.
TEST (JsonLinesLog, AFileThatStopsTakingLinesNeverHoldsUpTheMonitor)
{
    EXPECT_EXIT ({
        ::alarm (30);
        TempDir dir;
        const auto fifo = dir / "stuck.fifo";
        if (::mkfifo (fifo.getFullPathName().toRawUTF8(), 0600) != 0)
            std::_Exit (2);
        const int reader = ::open (fifo.getFullPathName().toRawUTF8(), O_RDONLY | O_NONBLOCK);
        ::fcntl (reader, F_SETPIPE_SZ, 4096);

        const auto snapshot = makeSnapshot();
        const auto started = std::chrono::steady_clock::now();
        {
            JsonLinesLog log (fifo.getFullPathName());
            // Past what the pipe, the queue and the batch the writer is stuck in hold together.
            for (size_t i = 0; i < 2 * JsonLinesLog::maxQueuedLines / 4 + 100; ++i)
                log.write (snapshot);
            if (log.getLinesDropped() == 0)
                std::_Exit (3);
        }
        const auto took = std::chrono::steady_clock::now() - started;
        std::_Exit (took < std::chrono::seconds (5) ? 0 : 4);
    }, ::testing::ExitedWithCode (0), "");
}

// Every line in the file parses: half a line that a full disk (here the file size limit) let
// through is cut off again, and the log goes on once there is room.
TEST (JsonLinesLog, HalfALineLeftByAFailingWriteIsCutOff)
{
    TempDir dir;
    const auto file = dir / "monitor.jsonl";
    EXPECT_EXIT ({
        ::alarm (30);
        std::signal (SIGXFSZ, SIG_IGN);
        const auto snapshot = makeSnapshot();
        JsonLinesLog log (file.getFullPathName());

        rlimit limit {};
        ::getrlimit (RLIMIT_FSIZE, &limit);
        const auto unlimited = limit;
        limit.rlim_cur = (rlim_t) (JsonLinesLog::renderLine (snapshot.time, snapshot.sources[0]).size() * 3 / 2);
        ::setrlimit (RLIMIT_FSIZE, &limit);
        log.write (snapshot);
        log.flush (5000);
        ::setrlimit (RLIMIT_FSIZE, &unlimited);
        log.write (snapshot);
        log.flush (5000);
        std::_Exit (log.getWriteErrors() > 0 ? 0 : 2);
    }, ::testing::ExitedWithCode (0), "");

    const auto lines = juce::StringArray::fromLines (readFile (file).trimEnd());
    EXPECT_EQ (lines.size(), 1 + linesOf (makeSnapshot()));   // the first line fitted; then the whole second snapshot
    for (const auto& line : lines)
    {
        juce::var object;
        EXPECT_TRUE (juce::JSON::parse (line, object).wasOk() && object.isObject()) << line;
    }
}

// A reader of standard output that went away is noted (the monitor without an endpoint then
// ends, as any filter does), counted as a failed write, and costs no SIGPIPE.
TEST (JsonLinesLog, AReaderThatLeftIsNoted)
{
    EXPECT_EXIT ({
        ::alarm (30);
        std::signal (SIGPIPE, SIG_IGN);
        int ends[2];
        if (::pipe (ends) != 0 || ::dup2 (ends[1], STDOUT_FILENO) < 0)
            std::_Exit (2);
        ::close (ends[0]);
        JsonLinesLog log ("-");
        log.write (makeSnapshot());
        log.flush (5000);
        std::_Exit (log.hasReaderLeft() && log.getWriteErrors() > 0 ? 0 : 3);
    }, ::testing::ExitedWithCode (0), "");
}

TEST (JsonLinesLog, DashWritesToStandardOutput)
{
    TempDir dir;
    const auto capture = dir / "stdout.txt";
    ASSERT_TRUE (capture.create());

    std::fflush (stdout);
    const auto savedStdout = ::dup (STDOUT_FILENO);
    const auto captureFd = ::open (capture.getFullPathName().toRawUTF8(), O_WRONLY | O_APPEND);
    ASSERT_GE (captureFd, 0);
    ::dup2 (captureFd, STDOUT_FILENO);
    ::close (captureFd);

    {
        JsonLinesLog log ("-");
        log.requestReopen();   // nothing to reopen: standard output stays
        EXPECT_TRUE (log.write (makeSnapshot()));
        EXPECT_TRUE (log.flush (5000));
    }

    ::dup2 (savedStdout, STDOUT_FILENO);
    ::close (savedStdout);

    const auto lines = juce::StringArray::fromLines (capture.loadFileAsString().trimEnd());
    ASSERT_EQ (lines.size(), linesOf (makeSnapshot()));
    EXPECT_TRUE (lines[0].startsWith ("{\"time\":\"2026-12-16T19:02:46.123Z\",\"source\":1,\"name\":\"Studio A\",\"health\":\"live\""));
}
