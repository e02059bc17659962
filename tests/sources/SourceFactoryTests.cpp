// A kind of source the registry knows nothing of, added through its factory: one class and one
// factory line, and the registry, its supervision and a strip take it like any other.

#include "sources/SourceRegistry.h"
#include "streaming/FFmpegLoader.h"
#include "tests/support/TestSupport.h"
#include "ui/MeterViewComponent.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using halvarin::test::dispatchUntil;

namespace
{
    /** Ten seconds of a 997 Hz stereo sine at a level, handed to the analyzer's ring at once and
        measured from there at the metering clock's real-time pace, as a recorded stream is. */
    class ToneProducer final : public SourceProducer
    {
    public:
        ToneProducer (double levelDbfs, const SourceFactory::Context& context)
            : level (levelDbfs), analyzer (context.analyzer), clock (context.clock) {}

        void start (DecoderStart) override
        {
            constexpr uint32_t rate = 48000;
            constexpr uint64_t frames = rate * 10 - rate / 10;   // what the ring takes
            std::vector<float> block (frames * 2);
            const auto amplitude = (float) std::pow (10.0, level / 20.0);
            for (uint64_t i = 0; i < frames; ++i)
                block[2 * i] = block[2 * i + 1] = amplitude * (float) std::sin (2.0 * juce::MathConstants<double>::pi * 997.0 * (double) i / rate);

            analyzer.init (rate, 2);
            clock.add (analyzer);
            analyzer.pushSamples (block.data(), frames);
            delivered = frames;
            running = true;
        }

        void requestStop() noexcept override {}
        bool stop (int) override    { running = false; return true; }

        ProducerSnapshot observe() const override
        {
            ProducerSnapshot snapshot;
            snapshot.phase = running ? ProducerPhase::Delivering : ProducerPhase::Idle;
            snapshot.active = running;
            snapshot.name = "Tone " + juce::String (level, 1) + " dBFS";
            snapshot.framesDelivered = delivered;
            snapshot.sampleRate = 48000.0;
            snapshot.numChannels = 2;
            return snapshot;
        }

    private:
        const double level;
        LoudnessAnalyzer& analyzer;
        MeteringClock& clock;
        uint64_t delivered = 0;
        bool running = false;
    };
}

TEST (SourceFactory, ANewKindOfSourceIsOneClassAndOneFactoryLine)
{
    SourceFactory factory;
    factory.add (SourceType::Stream, [] (const juce::String& location) { return location.startsWith ("tone:"); },
                 [] (const juce::String& location, const SourceFactory::Context& context)
                 {
                     return std::make_unique<ToneProducer> (location.fromFirstOccurrenceOf ("tone:", false, false).getDoubleValue(), context);
                 });

    SourceRegistry registry (FFmpegLoader::getDefaultLibraries(), factory);
    ASSERT_TRUE (registry.isStreamingAvailable());
    ASSERT_EQ (registry.addStreamSource ("tone:-23"), 0);
    ASSERT_EQ (registry.addStreamSource ("tone:-18"), 1);

    // The supervision judges it by what it delivers, the clock measures it at real-time pace.
    ASSERT_TRUE (dispatchUntil ([&] { return registry.getHealth (0).state == HealthState::Live
                                          && registry.getHealth (1).state == HealthState::Live
                                          && registry.getMeasuredSeconds (0) > 1.0; }, 10000));

    const auto& source = *registry.getSource (1);
    EXPECT_EQ (source.getName(), "Tone -18.0 dBFS");
    EXPECT_EQ (source.getType(), SourceType::Stream);
    EXPECT_TRUE (source.isActive());
    EXPECT_EQ (registry.getChannelConfigString (1), "STEREO");
    EXPECT_EQ (registry.getCurrentSampleRate (1), 48000.0);
    EXPECT_NEAR (registry.getSource (0)->getAnalyzer().getReadings().momentaryLufs, -23.0, 0.2);
    EXPECT_NEAR (source.getAnalyzer().getReadings().momentaryLufs, -18.0, 0.2);

    // A strip reads it as it reads any source.
    MeterViewComponent strip;
    strip.setAnalyzer (&source.getAnalyzer());
    strip.refreshFromAnalyzer();
    EXPECT_NEAR (strip.getCachedReadings().momentaryLufs, -18.0, 0.2);

    // Replaced by an ordinary kind, it is stopped and its analyzer let go.
    ASSERT_TRUE (registry.changeSourceStream (1, {}));
    EXPECT_EQ (registry.getMeteringClock().getNumAnalyzers(), 1);
    EXPECT_EQ (registry.getSource (1)->getName(), "Stream (no URL)");
}
