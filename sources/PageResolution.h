#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <memory>
#include <thread>

/** Resolves one video-page URL into a media URL on a thread of its own, so the message thread
    never waits for yt-dlp, and reports the outcome through the message loop.

    Created and destroyed on the message thread. Destroying it cancels the resolution: the
    resolver gives up (and ends its child), and the thread is joined; a thread still busy after
    stopWaitMs is handed off to finish on its own, owning everything it still touches. A
    cancelled resolution never reports, so its owner may be gone by the time the thread ends.
*/
class PageResolution
{
public:
    struct Outcome
    {
        juce::String mediaUrl;    // empty on failure
        juce::String error;       // the resolver's message on failure
    };

    /** Called on the message thread with the resolution that finished, unless it was destroyed first. */
    using Callback = std::function<void (const PageResolution&, const Outcome&)>;

    static constexpr int stopWaitMs = 500;

    PageResolution (const juce::String& pageUrl, Callback onFinished);

    /** Cancels and waits for the thread, at most stopWaitMs after the first cancel(). */
    ~PageResolution();

    /** Asks the resolver to give up; returns at once. The outcome will not be reported. */
    void cancel() noexcept;

private:
    struct Shared;

    std::shared_ptr<Shared> shared;
    std::thread worker;
    double cancelledAt = 0.0;     // message-thread milliseconds

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PageResolution)
};
