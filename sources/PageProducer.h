#pragma once

#include "sources/PageResolution.h"
#include "sources/SourceProducer.h"

#include <functional>
#include <memory>

/** A video page: resolved to a media address through yt-dlp on a thread of its own, then that
    address decoded by the producer its kind needs. Started again after a failure, it resolves
    the page again first (its address may have expired), then starts where it is told.

    While it resolves it is named "YouTube: resolving...", afterwards "YouTube: PAGE" or
    "YouTube error: WHY".
*/
class PageProducer final : public SourceProducer
{
public:
    /** Makes the producer for a resolved media address, feeding the same analyzer. */
    using MediaMaker = std::function<std::unique_ptr<SourceProducer> (const juce::String& mediaUrl)>;

    /** onChanged is told on the message thread when the producer's name changed on its own. */
    PageProducer (const juce::String& pageUrl, MediaMaker makeMedia, std::function<void()> onChanged);
    ~PageProducer() override;

    void start (DecoderStart start) override;
    void requestStop() noexcept override;
    bool stop (int maxWaitMs) override;
    ProducerSnapshot observe() const override;

    static constexpr int mediaStopWaitMs = 3000;

private:
    void resolutionFinished (const PageResolution::Outcome& outcome);
    void stopMedia (int maxWaitMs);

    const juce::String pageUrl;
    const MediaMaker makeMedia;
    const std::function<void()> onChanged;

    std::unique_ptr<PageResolution> resolution;
    std::unique_ptr<SourceProducer> media;
    DecoderStart mediaStart;             // how the media producer starts once the page is resolved
    juce::String error;                  // the last resolution's failure; empty when none
    uint64_t framesOfEarlierMedia = 0;   // so the count only grows across renewals

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PageProducer)
};
