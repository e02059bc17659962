#include "DecoderProducer.h"

#include "sources/MeteringClock.h"
#include "streaming/FFmpegAudioInput.h"

namespace
{
    ProducerPhase phaseOf (DecoderState state, const StreamRun& run) noexcept
    {
        switch (state)
        {
            case DecoderState::Connecting:  return ProducerPhase::Connecting;
            case DecoderState::Decoding:    return ProducerPhase::Delivering;
            case DecoderState::Error:       return ProducerPhase::Error;
            case DecoderState::Idle:
            case DecoderState::Stopped:
                break;
        }

        if (run.failed)      return ProducerPhase::Error;
        if (run.reachedEnd)  return ProducerPhase::Ended;
        return ProducerPhase::Idle;
    }
}

DecoderProducer::DecoderProducer (std::unique_ptr<Decoder> decoderToUse, LoudnessAnalyzer& analyzerToFeed,
                                  MeteringClock& meteringClock, const juce::String& urlToOpen)
    : decoder (std::move (decoderToUse)), analyzer (analyzerToFeed), clock (meteringClock), url (urlToOpen)
{
    decoder->setAnalyzer (&analyzer);
}

// The decoder's own destructor stops it, waiting as long as its kind needs.
DecoderProducer::~DecoderProducer() = default;

void DecoderProducer::start (DecoderStart start)
{
    // A live stream is measured behind a playout delay; the clock asks until the decoder knows,
    // takes the delay from the segments' length where the decoder reads one at a time, and
    // counts what the decoder holds fetched ahead where it does.
    const auto facts = decoder->shareFacts();
    clock.add (analyzer,
               [facts] { return facts->live.load (std::memory_order_relaxed); },
               [facts] { return std::chrono::milliseconds (facts->fragmentMs.load (std::memory_order_relaxed)); },
               [facts] { return facts->audioAhead(); });
    decoder->openAsync (url.toStdString(), start);
    running = true;
}

void DecoderProducer::requestStop() noexcept
{
    decoder->requestStop();
}

bool DecoderProducer::stop (int maxWaitMs)
{
    running = false;
    return decoder->stopDecoding (maxWaitMs);
}

ProducerSnapshot DecoderProducer::observe() const
{
    ProducerSnapshot snapshot;
    snapshot.active = running;
    snapshot.name = url;

    const auto& facts = decoder->getFacts();
    snapshot.run = facts.load();
    snapshot.framesDelivered = facts.framesDelivered.load (std::memory_order_relaxed);
    snapshot.sampleRate = (double) decoder->getSampleRate();
    snapshot.numChannels = (int) decoder->getNumChannels();
    snapshot.statusText = decoder->getStatusText();
    snapshot.network = isNetworkUrl (url.toStdString());
    // Stopped on purpose, it is idle whatever its last run found.
    snapshot.phase = running ? phaseOf (decoder->getState(), snapshot.run) : ProducerPhase::Idle;
    return snapshot;
}
