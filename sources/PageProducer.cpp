#include "PageProducer.h"

#include "streaming/OutsideText.h"

namespace
{
    const juce::String resolvingText ("YouTube: resolving...");
}

PageProducer::PageProducer (const juce::String& url, MediaMaker maker, std::function<void()> changed)
    : pageUrl (url), makeMedia (std::move (maker)), onChanged (std::move (changed))
{
}

PageProducer::~PageProducer()
{
    stopMedia (mediaStopWaitMs);
}

void PageProducer::start (DecoderStart start)
{
    // The analyzer stays with the metering clock meanwhile (see DecoderProducer): what its ring
    // holds is still measured.
    stopMedia (mediaStopWaitMs);
    error = {};
    mediaStart = start;

    // A destroyed resolution never reports, and this producer destroys its resolution before it
    // goes: the outcome only ever reaches a live producer.
    resolution = std::make_unique<PageResolution> (pageUrl, [this] (const PageResolution&, const PageResolution::Outcome& o)
    {
        resolutionFinished (o);
    });

    if (onChanged != nullptr)
        onChanged();
}

void PageProducer::resolutionFinished (const PageResolution::Outcome& outcome)
{
    resolution.reset();

    if (outcome.mediaUrl.isEmpty())
    {
        error = outcome.error;
    }
    else
    {
        media = makeMedia (outcome.mediaUrl);
        media->start (mediaStart);
    }

    if (onChanged != nullptr)
        onChanged();
}

void PageProducer::requestStop() noexcept
{
    if (resolution != nullptr)
        resolution->cancel();
    if (media != nullptr)
        media->requestStop();
}

bool PageProducer::stop (int maxWaitMs)
{
    // A resolution's late result is dropped; its thread gets the resolution's own short wait.
    resolution.reset();
    if (media == nullptr)
        return true;
    return media->stop (maxWaitMs);
}

void PageProducer::stopMedia (int maxWaitMs)
{
    resolution.reset();
    if (media == nullptr)
        return;

    (void) media->stop (maxWaitMs);
    framesOfEarlierMedia += media->observe().framesDelivered;
    media.reset();
}

ProducerSnapshot PageProducer::observe() const
{
    ProducerSnapshot snapshot;
    if (media != nullptr)
    {
        snapshot = media->observe();
        snapshot.name = "YouTube: " + pageUrl;
    }
    else if (resolution != nullptr)
    {
        snapshot.phase = ProducerPhase::Connecting;
        snapshot.name = resolvingText;
        snapshot.resolving = true;
    }
    else if (error.isNotEmpty())
    {
        snapshot.phase = ProducerPhase::Error;
        snapshot.name = OutsideText::brief ("YouTube error: " + error);
        snapshot.statusText = snapshot.name;
        snapshot.run.failed = true;
    }
    else
    {
        snapshot.name = resolvingText;
    }

    snapshot.framesDelivered += framesOfEarlierMedia;
    snapshot.addressExpires = true;
    snapshot.network = true;
    return snapshot;
}
