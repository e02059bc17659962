#pragma once

#include "DecoderSession.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

/** A decoder's worker: a named, low-priority thread that is never killed. stop() signals it
    and waits; a thread that is still inside a blocking call when the time runs out is handed
    off: it ends on its own when the call returns, owning what its body captured.
*/
class DecoderWorker
{
public:
    DecoderWorker() = default;
    ~DecoderWorker();

    /** Starts body on a new thread named name (at most 15 characters). Owner thread only. */
    void start (const char* name, std::shared_ptr<DecoderSession> session, std::function<void()> body);

    /** Signals, revokes the analyzer, waits up to maxWaitMs; true when the thread has ended,
        false when it was handed off. Owner thread only. */
    bool stop (int maxWaitMs);

    /** Signals only. Any thread. */
    void requestStop() noexcept;

    /** True from start until the body returned. */
    bool isRunning() const;

    /** Worker threads of every decoder that have not yet ended, handed-off ones included. */
    static int getLiveThreadCount() noexcept   { return liveThreads.load (std::memory_order_acquire); }

private:
    mutable std::mutex sessionLock;   // requestStop may come from any thread
    std::shared_ptr<DecoderSession> session;
    std::thread thread;
    static std::atomic<int> liveThreads;

    JUCE_DECLARE_NON_COPYABLE (DecoderWorker)
};
