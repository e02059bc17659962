#pragma once

#include "sources/SourceProducer.h"
#include "streaming/Decoder.h"

#include <memory>

class LoudnessAnalyzer;
class MeteringClock;

/** A media address decoded into the analyzer's ring by one decoder (a stream, a media file or
    a DASH manifest, whichever the decoder was made for), the ring drained by the metering clock.

    The analyzer joins the clock when the decoder starts and stays with it when the decoder
    stops, so that what the ring holds is still measured; the analyzer's owner lets it go. The
    clock learns from the decoder's facts whether the stream is live, to measure it behind its
    playout delay. */
class DecoderProducer final : public SourceProducer
{
public:
    /** The decoder is set up to feed analyzer; start() opens url with it. */
    DecoderProducer (std::unique_ptr<Decoder> decoder, LoudnessAnalyzer& analyzer, MeteringClock& clock,
                     const juce::String& url);
    ~DecoderProducer() override;

    void start (DecoderStart start) override;
    void requestStop() noexcept override;
    bool stop (int maxWaitMs) override;
    ProducerSnapshot observe() const override;

private:
    const std::unique_ptr<Decoder> decoder;
    LoudnessAnalyzer& analyzer;
    MeteringClock& clock;
    const juce::String url;
    bool running = false;     // started and not stopped since

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (DecoderProducer)
};
