#include "DecoderWorker.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace
{
    constexpr int workerNiceness = 5;
}

std::atomic<int> DecoderWorker::liveThreads { 0 };

DecoderWorker::~DecoderWorker()
{
    // Owners stop first; this only makes sure no thread is left joinable.
    if (thread.joinable())
        stop (0);
}

void DecoderWorker::start (const char* name, std::shared_ptr<DecoderSession> sessionToRun, std::function<void()> body)
{
    jassert (! thread.joinable());
    {
        const std::lock_guard<std::mutex> sync (sessionLock);
        session = sessionToRun;
    }
    liveThreads.fetch_add (1, std::memory_order_acq_rel);

    thread = std::thread ([threadName = std::string (name), sessionToRun, work = std::move (body)]() mutable
    {
        ::pthread_setname_np (::pthread_self(), threadName.substr (0, 15).c_str());
        // Measuring is never more urgent than the window or the devices.
        ::setpriority (PRIO_PROCESS, (id_t) ::syscall (SYS_gettid), workerNiceness);

        work();
        work = nullptr;   // what the body captured goes before the thread counts as ended
        sessionToRun->markFinished();
        liveThreads.fetch_sub (1, std::memory_order_acq_rel);
    });
}

void DecoderWorker::requestStop() noexcept
{
    std::shared_ptr<DecoderSession> current;
    try
    {
        const std::lock_guard<std::mutex> sync (sessionLock);
        current = session;
    }
    catch (...) {}

    if (current != nullptr)
        current->requestStop();
}

bool DecoderWorker::stop (int maxWaitMs)
{
    if (session == nullptr)
        return true;

    session->requestStop();
    session->revoke();
    const bool ended = session->waitUntilFinished (maxWaitMs);

    if (thread.joinable())
    {
        if (ended)
            thread.join();
        else
            thread.detach();   // still inside a blocking call: it ends on its own
    }

    const std::lock_guard<std::mutex> sync (sessionLock);
    session.reset();
    return ended;
}

bool DecoderWorker::isRunning() const
{
    const std::lock_guard<std::mutex> sync (sessionLock);
    return session != nullptr && ! session->isFinished();
}
