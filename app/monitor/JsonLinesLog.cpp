#include "JsonLinesLog.h"

#include "analysis/ReadingTable.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace
{
    void appendJsonString (std::string& out, const juce::String& text)
    {
        static constexpr char hex[] = "0123456789abcdef";
        out += '"';
        for (const auto c : text.toStdString())
        {
            const auto byte = (unsigned char) c;
            if (c == '"' || c == '\\')
            {
                out += '\\';
                out += c;
            }
            else if (byte < 0x20)
            {
                out += "\\u00";
                out += hex[byte >> 4];
                out += hex[byte & 0xf];
            }
            else
            {
                out += c;   // UTF-8 passes through as it is
            }
        }
        out += '"';
    }

    void appendReadings (std::string& out, const LoudnessAnalyzer::Readings& readings)
    {
        for (const auto& row : ReadingTable::rows)
        {
            const auto value = readings.*row.value;
            out += ",\"";
            out += row.logField;
            out += "\":";
            out += row.hasValue (value) ? formatNumber (value) : "null";
        }
    }

    void appendPeaks (std::string& out, const SourceSnapshot& source)
    {
        out += ",\"sample_peaks_dbfs\":{";
        bool first = true;
        for (const auto& peak : source.getPublishedPeaks())
        {
            if (! first)
                out += ',';
            first = false;
            out += '"';
            out += peak.channel;
            out += "\":";
            out += SourceSnapshot::hasValue (peak.peakDb) ? formatNumber (peak.peakDb) : "null";
        }
        out += '}';
    }
}

JsonLinesLog::JsonLinesLog (juce::String pathOrDash)
    : path (std::move (pathOrDash)), toStandardOutput (path == "-")
{
    open();
}

JsonLinesLog::~JsonLinesLog()
{
    close();
}

std::string JsonLinesLog::renderLine (const juce::Time& time, const SourceSnapshot& source)
{
    std::string line;
    line.reserve (512);
    line += "{\"time\":\"" + formatUtcTime (time) + "\",\"source\":" + std::to_string (source.number) + ",\"name\":";
    appendJsonString (line, source.name);
    line += ",\"health\":\"";
    line += source.health.getWord();
    line += '"';
    if (source.health.state == HealthState::Reconnecting)
        line += ",\"reconnect_attempt\":" + std::to_string (source.health.reconnectAttempt);
    if (source.health.state == HealthState::Error
        || (source.health.state == HealthState::Reconnecting && source.health.errorText.isNotEmpty()))
    {
        line += ",\"error\":";
        appendJsonString (line, source.health.errorText);
    }

    appendReadings (line, source.readings);
    appendPeaks (line, source);
    line += ",\"reconnects_total\":" + std::to_string (source.reconnectsTotal);
    line += ",\"dropped_frames_total\":" + std::to_string (source.droppedFramesTotal);
    line += ",\"measured_seconds_total\":" + formatNumber (source.measuredSecondsTotal);
    line += '}';
    return line;
}

bool JsonLinesLog::write (const MonitorSnapshot& snapshot)
{
    if (! reopenIfRequested())
        return false;

    bool allWritten = true;
    for (const auto& source : snapshot.sources)
        allWritten = writeAll (renderLine (snapshot.time, source) + '\n') && allWritten;

    return allWritten;
}

bool JsonLinesLog::reopenIfRequested()
{
    if (reopenRequested.exchange (false, std::memory_order_relaxed) || ! isOpen())
    {
        close();
        open();
    }
    return isOpen();
}

bool JsonLinesLog::open()
{
    if (toStandardOutput)
    {
        fd = STDOUT_FILENO;
        return true;
    }

    fd = ::open (path.toRawUTF8(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        lastError = "cannot open " + path + ": " + juce::String (std::strerror (errno));
    return fd >= 0;
}

void JsonLinesLog::close() noexcept
{
    if (fd >= 0 && ! toStandardOutput)
        ::close (fd);
    fd = -1;
}

bool JsonLinesLog::writeAll (const std::string& text)
{
    size_t written = 0;
    while (written < text.size())
    {
        const auto n = ::write (fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
        {
            lastError = "cannot write " + path + ": " + juce::String (std::strerror (errno));
            return false;
        }
        written += (size_t) n;
    }
    return true;
}
