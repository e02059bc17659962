#pragma once

#include "sources/SourceProducer.h"

/** A source with nothing to produce, named for why: a stream waiting for its URL, or one that
    cannot be set up (no FFmpeg), which shows as an error. */
class IdleProducer final : public SourceProducer
{
public:
    IdleProducer (const juce::String& reason, bool isFailure) : name (reason), failure (isFailure) {}

    void start (DecoderStart) override {}
    void requestStop() noexcept override {}
    bool stop (int) override                          { return true; }

    ProducerSnapshot observe() const override
    {
        ProducerSnapshot snapshot;
        snapshot.name = name;
        if (failure)
        {
            snapshot.phase = ProducerPhase::Error;
            snapshot.statusText = name;
        }
        return snapshot;
    }

private:
    const juce::String name;
    const bool failure;

    JUCE_DECLARE_NON_COPYABLE (IdleProducer)
};
