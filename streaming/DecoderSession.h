#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

class LoudnessAnalyzer;

/** What a decoder's worker thread shares with the decoder that started it. Both hold it, so
    it lives as long as either: a worker handed off after a stop keeps it alive on its own.

    The analyzer is lent, not owned: the worker may only touch it inside withAnalyzer(), briefly
    (never across a wait), and revoke() takes it back for good, waiting for such a brief
    hold to end. After that the worker never reaches the analyzer, nor anything else the
    decoder's owner may destroy.
*/
class DecoderSession
{
public:
    explicit DecoderSession (LoudnessAnalyzer* analyzerToFeed) noexcept : analyzer (analyzerToFeed) {}

    /** Signals the worker to stop. Any thread; returns at once. */
    void requestStop() noexcept;
    bool isStopRequested() const noexcept   { return stopRequested.load (std::memory_order_acquire); }

    /** Sleeps up to milliseconds (worker thread); false, at once, when a stop is requested. */
    bool pause (int milliseconds);

    /** Runs fn (LoudnessAnalyzer&) while the analyzer is still lent; false when it is not. */
    template <typename Function>
    bool withAnalyzer (Function&& fn)
    {
        const std::lock_guard<std::mutex> hold (grantLock);
        if (revoked || analyzer == nullptr)
            return false;
        fn (*analyzer);
        return true;
    }

    /** Runs fn () unless the session was revoked: the worker's reports to its owner go this way,
        so a handed-off worker never reports into the owner's next run. */
    template <typename Function>
    bool ifGranted (Function&& fn)
    {
        const std::lock_guard<std::mutex> hold (grantLock);
        if (revoked)
            return false;
        fn();
        return true;
    }

    /** Makes a download cancellable by requestStop while it is published (worker thread).
        Unpublishing (null) waits for a cancel in progress, so the stream can then be destroyed. */
    void publishDownload (juce::WebInputStream* download) noexcept;

    /** Takes the analyzer and the reports back for good; waits for a brief hold to end. */
    void revoke();

    void markFinished();
    bool isFinished() const;
    /** Waits until the worker finished or the time ran out; true when it finished. */
    bool waitUntilFinished (int milliseconds);

private:
    std::atomic<bool> stopRequested { false };
    mutable std::mutex wakeLock;
    std::condition_variable wake;
    bool finished = false;

    std::atomic<juce::WebInputStream*> activeDownload { nullptr };
    std::atomic<int> cancelsInProgress { 0 };

    std::mutex grantLock;
    LoudnessAnalyzer* analyzer = nullptr;
    bool revoked = false;

    JUCE_DECLARE_NON_COPYABLE (DecoderSession)
};
