#include "JsonLinesLog.h"

#include "analysis/ReadingTable.h"

#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <thread>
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

//==============================================================================
/** What the monitor's thread and the writer share. The writer owns the file descriptor. */
struct JsonLinesLog::Shared
{
    Shared (juce::String pathOrDash) : path (std::move (pathOrDash)), toStandardOutput (path == "-") {}

    ~Shared()
    {
        if (fd >= 0 && ! toStandardOutput)
            ::close (fd);
    }

    bool open()
    {
        if (toStandardOutput)
        {
            fd = STDOUT_FILENO;
        }
        else
        {
            fd = ::open (path.toRawUTF8(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
            if (fd < 0)
                setError ("cannot open " + path + ": " + juce::String (std::strerror (errno)));
        }
        opened.store (fd >= 0, std::memory_order_release);
        return fd >= 0;
    }

    void reopen()
    {
        if (fd >= 0 && ! toStandardOutput)
            ::close (fd);
        fd = -1;
        open();
    }

    void setError (juce::String text)
    {
        const std::lock_guard<std::mutex> hold (lock);
        lastError = std::move (text);
    }

    /** Writes text whole, or counts the failure. Half a line that a failing write left in a
        file (a full disk) is cut off again; on a pipe it is ended (now or before the next
        line): the next line is never glued to half of one. */
    bool writeLine (const std::string& text)
    {
        if (partialLine && ! writeAll ("\n"))
            return false;
        partialLine = false;

        struct stat status {};
        const bool regularFile = ::fstat (fd, &status) == 0 && S_ISREG (status.st_mode);

        size_t written = 0;
        const bool ok = writeAll (text, &written);
        if (! ok && written > 0)
        {
            if (regularFile && ::ftruncate (fd, status.st_size) == 0)
                return false;
            partialLine = ! writeAll ("\n");
        }
        return ok;
    }

    bool writeAll (const std::string& text, size_t* writtenOut = nullptr)
    {
        size_t written = 0;
        while (written < text.size())
        {
            const auto n = ::write (fd, text.data() + written, text.size() - written);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
            {
                const auto error = n < 0 ? errno : EIO;
                if (error == EPIPE)
                    readerLeft.store (true, std::memory_order_relaxed);
                writeErrors.fetch_add (1, std::memory_order_relaxed);
                setError ("cannot write " + path + ": " + juce::String (std::strerror (error)));
                if (writtenOut != nullptr)
                    *writtenOut = written;
                return false;
            }
            written += (size_t) n;
        }
        if (writtenOut != nullptr)
            *writtenOut = written;
        return true;
    }

    const juce::String path;
    const bool toStandardOutput;

    // The writer's alone (the monitor's thread only before the writer starts).
    int fd = -1;
    bool partialLine = false;

    std::mutex lock;
    std::condition_variable wake, handedOver;
    std::deque<std::string> queue;         // lines not yet taken by the writer
    uint64_t queuedTotal = 0, doneTotal = 0;
    bool stopping = false, finished = false;
    juce::String lastError;

    std::atomic<bool> opened { false };
    std::atomic<bool> reopenRequested { false };
    std::atomic<bool> readerLeft { false };
    std::atomic<uint64_t> linesDropped { 0 };
    std::atomic<uint64_t> writeErrors { 0 };
    static_assert (std::atomic<bool>::is_always_lock_free);
};

//==============================================================================
class JsonLinesLog::Writer
{
public:
    static void run (std::shared_ptr<Shared> shared)
    {
        auto& s = *shared;
        for (;;)
        {
            std::deque<std::string> batch;
            {
                std::unique_lock<std::mutex> hold (s.lock);
                s.wake.wait (hold, [&] { return s.stopping || ! s.queue.empty(); });
                if (s.queue.empty())
                    break;   // stopping, and everything handed over
                batch.swap (s.queue);
            }

            if (s.reopenRequested.exchange (false, std::memory_order_relaxed) || s.fd < 0)
                s.reopen();

            for (const auto& line : batch)
            {
                if (s.fd >= 0)
                    s.writeLine (line);
                else
                    s.writeErrors.fetch_add (1, std::memory_order_relaxed);   // counted, retried at the next batch
            }

            {
                const std::lock_guard<std::mutex> hold (s.lock);
                s.doneTotal += batch.size();
            }
            s.handedOver.notify_all();
        }

        {
            const std::lock_guard<std::mutex> hold (s.lock);
            s.finished = true;
        }
        s.handedOver.notify_all();
    }
};

//==============================================================================
JsonLinesLog::JsonLinesLog (juce::String pathOrDash)
    : shared (std::make_shared<Shared> (std::move (pathOrDash)))
{
    shared->open();
    std::thread (&Writer::run, shared).detach();
}

JsonLinesLog::~JsonLinesLog()
{
    auto& s = *shared;
    std::unique_lock<std::mutex> hold (s.lock);
    s.stopping = true;
    s.wake.notify_all();
    s.handedOver.wait_for (hold, std::chrono::milliseconds (closeWaitMs), [&] { return s.finished; });
}

bool JsonLinesLog::isOpen() const noexcept
{
    return shared->opened.load (std::memory_order_acquire);
}

juce::String JsonLinesLog::getLastError() const
{
    const std::lock_guard<std::mutex> hold (shared->lock);
    return shared->lastError;
}

void JsonLinesLog::requestReopen() noexcept
{
    shared->reopenRequested.store (true, std::memory_order_relaxed);
}

uint64_t JsonLinesLog::getLinesDropped() const noexcept  { return shared->linesDropped.load (std::memory_order_relaxed); }
uint64_t JsonLinesLog::getWriteErrors() const noexcept   { return shared->writeErrors.load (std::memory_order_relaxed); }
bool JsonLinesLog::hasReaderLeft() const noexcept        { return shared->readerLeft.load (std::memory_order_relaxed); }

bool JsonLinesLog::write (const MonitorSnapshot& snapshot)
{
    auto& s = *shared;
    const auto errorsBefore = s.writeErrors.load (std::memory_order_relaxed);
    bool allQueued = true;
    {
        const std::lock_guard<std::mutex> hold (s.lock);
        for (const auto& source : snapshot.sources)
        {
            if (s.queue.size() >= maxQueuedLines)
            {
                s.linesDropped.fetch_add (1, std::memory_order_relaxed);
                allQueued = false;
                continue;
            }
            s.queue.push_back (renderLine (snapshot.time, source) + '\n');
            ++s.queuedTotal;
        }
        for (const auto& source : snapshot.sources)
            for (const auto& ended : source.endedBreaks)
            {
                if (s.queue.size() >= maxQueuedLines)
                {
                    s.linesDropped.fetch_add (1, std::memory_order_relaxed);
                    allQueued = false;
                    continue;
                }
                s.queue.push_back (renderBreakLine (snapshot.time, source, ended) + '\n');
                ++s.queuedTotal;
            }
    }
    s.wake.notify_one();

    // What the writer met since the last snapshot is this one's outcome: a failing file shows
    // within a snapshot of its failure, and nothing here waits for it.
    const bool failing = ! isOpen() || errorsBefore != lastErrorCount;
    lastErrorCount = errorsBefore;
    return allQueued && ! failing;
}

bool JsonLinesLog::flush (int timeoutMs)
{
    auto& s = *shared;
    std::unique_lock<std::mutex> hold (s.lock);
    const auto target = s.queuedTotal;
    s.wake.notify_one();
    return s.handedOver.wait_for (hold, std::chrono::milliseconds (timeoutMs), [&] { return s.doneTotal >= target || s.finished; });
}

std::string JsonLinesLog::renderBreakLine (const juce::Time& time, const SourceSnapshot& source,
                                           const SourceSnapshot::EndedBreak& ended)
{
    const auto& report = ended.report;
    const auto level = [] (double value) { return value > BreakReport::noValue && std::isfinite (value) ? formatNumber (value) : "null"; };

    std::string line;
    line.reserve (512);
    line += "{\"time\":\"" + formatUtcTime (time) + "\",\"event\":\"break\",\"source\":" + std::to_string (source.number) + ",\"name\":";
    appendJsonString (line, source.name);
    line += ",\"start\":";
    line += report.startDateMs != BreakMark::noDate ? "\"" + formatUtcTime (juce::Time (report.startDateMs)) + "\"" : "null";
    line += ",\"start_seconds\":" + formatNumber (report.startSeconds);
    line += ",\"duration_seconds\":" + formatNumber (report.durationSeconds);
    line += ",\"integrated_lufs\":" + level (report.integratedLufs);
    line += ",\"max_momentary_lufs\":" + level (report.maxMomentaryLufs);
    line += ",\"max_short_term_lufs\":" + level (report.maxShortTermLufs);
    line += ",\"true_peak_dbtp\":" + level (report.truePeakDbtp);
    line += ",\"programme_integrated_lufs\":" + level (report.programmeIntegratedLufs);
    line += ",\"delta_lu\":" + (report.hasDelta() ? formatNumber (report.deltaLu()) : std::string ("null"));
    line += ",\"louder_than_programme\":";
    line += ended.louderThanProgramme ? "true" : "false";
    if (source.target.has_value())
    {
        line += ",\"target_met\":";
        line += ended.targetMet ? (*ended.targetMet ? "true" : "false") : "null";
    }
    line += '}';
    return line;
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
    if (source.target.has_value() && source.verdict.has_value())
    {
        // As on the page: the deviation and verdict are null until there is one.
        line += ",\"target\":";
        appendJsonString (line, source.target->id);
        line += ",\"target_lufs\":" + formatNumber (source.target->targetLufs);
        line += ",\"target_deviation_lu\":" + (source.verdict->deviationLu ? formatNumber (*source.verdict->deviationLu) : "null");
        line += ",\"target_met\":";
        line += source.verdict->met ? (*source.verdict->met ? "true" : "false") : "null";
        line += ",\"true_peak_overs_total\":" + std::to_string (source.truePeakOversTotal);
    }
    line += '}';
    return line;
}

