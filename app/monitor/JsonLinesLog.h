#pragma once

#include "MonitorSnapshot.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

/** The monitor's log: one JSON object per source per snapshot, and one per ad break when it
    ends, one per line, appended.

    Lines are handed to a writer thread of the log's own through a bounded queue, so a file
    that stops taking lines (a full pipe whose reader hangs, a stuck network mount) never holds
    up measuring, snapshots, the endpoint or signals: when the writer cannot keep up, lines are
    dropped and counted, never waited for. Each line goes out whole on a file opened with
    O_APPEND: a short write is completed, and a line a failing write cut short is ended before
    the next, so every line in the file parses. "-" writes to standard output; a reader of it
    that went away (EPIPE) is noted for the owner. A reading without value is null, as it is
    absent from the metrics.

    write(), flush() and the destructor belong to one thread (the monitor's); requestReopen()
    may be called from a signal handler; the counters from any thread.
*/
class JsonLinesLog
{
public:
    static constexpr size_t maxQueuedLines = 8192;   // waiting; the writer holds at most as many more
    static constexpr int closeWaitMs = 100;     // then a writer stuck in the kernel is left behind

    /** Opens (creating, appending) the file, or takes standard output for "-", on the calling
        thread, so a bad path is known at once; then starts the writer. */
    explicit JsonLinesLog (juce::String pathOrDash);

    /** Lets the writer finish what is queued for up to closeWaitMs; a writer still blocked then
        is left to end with the process, owning nothing but its own state. */
    ~JsonLinesLog();

    /** Whether the file was open when last tried. */
    bool isOpen() const noexcept;

    /** Why the last open or write failed; empty when none did. */
    juce::String getLastError() const;

    /** Queues one line per source and returns at once; false when a line had to be dropped
        (the queue is full) or the file is failing. Reopens first when a reopen was requested,
        and retries a file that could not be opened. */
    bool write (const MonitorSnapshot& snapshot);

    /** Asks for the file to be reopened before the next line (log rotation, a failing file).
        Async-signal-safe. */
    void requestReopen() noexcept;

    /** Waits until every line queued so far has been handed to the file, or failed; false when
        the time ran out first. */
    bool flush (int timeoutMs);

    uint64_t getLinesDropped() const noexcept;
    uint64_t getWriteErrors() const noexcept;

    /** The reader of standard output went away: writes there fail with EPIPE. */
    bool hasReaderLeft() const noexcept;

    /** The line of an ad break that ended, without the line feed: the only lines with an "event". */
    static std::string renderBreakLine (const juce::Time& time, const SourceSnapshot& source,
                                        const SourceSnapshot::EndedBreak& ended);

    /** One source's line, without the line feed. */
    static std::string renderLine (const juce::Time& time, const SourceSnapshot& source);

private:
    struct Shared;
    class Writer;

    std::shared_ptr<Shared> shared;   // kept by the writer too, so a writer left behind owns it
    uint64_t lastErrorCount = 0;      // the writer's error count at the last write()

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (JsonLinesLog)
};
