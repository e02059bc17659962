#pragma once

#include "MonitorSnapshot.h"

#include <atomic>
#include <string>

/** The monitor's log: one JSON object per source per snapshot, one per line, appended.

    Each line goes out in one write(2) on a file opened with O_APPEND, so a reader that
    tails the file never sees half a line and nothing waits in a buffer. "-" writes to
    standard output. A reading without value is null, as it is absent from the metrics.

    write() and reopenIfRequested() belong to one thread (the monitor's); requestReopen() may
    be called from a signal handler.
*/
class JsonLinesLog
{
public:
    /** Opens (creating, appending) the file, or takes standard output for "-". */
    explicit JsonLinesLog (juce::String pathOrDash);
    ~JsonLinesLog();

    bool isOpen() const noexcept                   { return fd >= 0; }

    /** Why the last open or write failed; empty when none did. */
    const juce::String& getLastError() const noexcept { return lastError; }

    /** Appends one line per source; reopens first when a reopen was requested. False when a
        line could not be written (the log carries on with the next snapshot). */
    bool write (const MonitorSnapshot& snapshot);

    /** Asks for the file to be reopened before the next write (log rotation). Async-signal-safe. */
    void requestReopen() noexcept                  { reopenRequested.store (true, std::memory_order_relaxed); }

    /** Reopens now if it was requested; returns whether the log is open. */
    bool reopenIfRequested();

    /** One source's line, without the line feed. */
    static std::string renderLine (const juce::Time& time, const SourceSnapshot& source);

private:
    bool open();
    void close() noexcept;
    bool writeAll (const std::string& text);

    const juce::String path;
    const bool toStandardOutput;
    int fd = -1;
    juce::String lastError;
    std::atomic<bool> reopenRequested { false };
    static_assert (std::atomic<bool>::is_always_lock_free);

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (JsonLinesLog)
};
