#include "PageResolution.h"

#include "streaming/VideoPageResolver.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <cmath>

/** What the thread needs, kept alive by whichever of the two ends last. */
struct PageResolution::Shared : std::enable_shared_from_this<Shared>
{
    Shared (const PageResolution& o, const juce::String& url, Callback c)
        : owner (o), pageUrl (url), onFinished (std::move (c)) {}

    void resolve()
    {
        Outcome outcome;
        outcome.mediaUrl = VideoPageResolver::resolve (pageUrl, outcome.error, cancelled);

        if (! cancelled.load (std::memory_order_acquire))
        {
            // Posted with its own reference: the message loop may run it after the thread is gone.
            juce::MessageManager::callAsync ([self = shared_from_this(), outcome]
            {
                // Both the cancellation and this test run on the message thread: an owner that
                // destroyed its resolution never hears of it.
                if (! self->cancelled.load (std::memory_order_acquire))
                    self->onFinished (self->owner, outcome);
            });
        }

        done.signal();
    }

    const PageResolution& owner;        // read on the message thread only, while not cancelled
    const juce::String pageUrl;
    const Callback onFinished;          // called on the message thread only
    std::atomic<bool> cancelled { false };
    juce::WaitableEvent done { true };

    JUCE_DECLARE_NON_COPYABLE (Shared)
};

PageResolution::PageResolution (const juce::String& pageUrl, Callback onFinished)
    : shared (std::make_shared<Shared> (*this, pageUrl, std::move (onFinished)))
{
    worker = std::thread ([s = shared] { s->resolve(); });
}

PageResolution::~PageResolution()
{
    cancel();

    // The wait counts from the first cancel, so resolutions cancelled together share one deadline.
    const auto waited = juce::Time::getMillisecondCounterHiRes() - cancelledAt;
    if (shared->done.wait (juce::jmax (0, (int) std::ceil (stopWaitMs - waited))))
        worker.join();
    else
        worker.detach();     // still inside the resolver: it ends on its own and reports nothing
}

void PageResolution::cancel() noexcept
{
    if (! shared->cancelled.exchange (true, std::memory_order_acq_rel))
        cancelledAt = juce::Time::getMillisecondCounterHiRes();
}
