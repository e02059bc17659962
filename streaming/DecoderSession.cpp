#include "DecoderSession.h"

void DecoderSession::requestStop() noexcept
{
    stopRequested.store (true, std::memory_order_release);

    // Counted in before the pointer is read: the worker takes the pointer away and then waits
    // for the count to reach zero before it destroys the stream.
    cancelsInProgress.fetch_add (1, std::memory_order_seq_cst);
    if (auto* download = activeDownload.load (std::memory_order_seq_cst))
        download->cancel();
    cancelsInProgress.fetch_sub (1, std::memory_order_seq_cst);

    try
    {
        // Taken so a pause that has just tested the flag cannot miss the wake-up.
        const std::lock_guard<std::mutex> sync (wakeLock);
    }
    catch (...) {}
    wake.notify_all();
}

bool DecoderSession::pause (int milliseconds)
{
    std::unique_lock<std::mutex> sync (wakeLock);
    wake.wait_for (sync, std::chrono::milliseconds (milliseconds), [this] { return isStopRequested(); });
    return ! isStopRequested();
}

void DecoderSession::publishDownload (juce::WebInputStream* download) noexcept
{
    activeDownload.store (download, std::memory_order_seq_cst);
    if (download == nullptr)
        while (cancelsInProgress.load (std::memory_order_seq_cst) != 0)
            std::this_thread::yield();
}

void DecoderSession::revoke()
{
    const std::lock_guard<std::mutex> hold (grantLock);
    revoked = true;
    analyzer = nullptr;
}

void DecoderSession::markFinished()
{
    {
        const std::lock_guard<std::mutex> sync (wakeLock);
        finished = true;
    }
    wake.notify_all();
}

bool DecoderSession::isFinished() const
{
    const std::lock_guard<std::mutex> sync (wakeLock);
    return finished;
}

bool DecoderSession::waitUntilFinished (int milliseconds)
{
    std::unique_lock<std::mutex> sync (wakeLock);
    return wake.wait_for (sync, std::chrono::milliseconds (juce::jmax (0, milliseconds)), [this] { return finished; });
}
