// The device road's work per block: interleaving plus LoudnessAnalyzer::process, as a multiple
// of real time and as the share of the block's duration, with the same block measured by
// process alone (already interleaved) in the same run as the baseline.

#include "sources/PerSourceAudioCallback.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <vector>

namespace
{
    constexpr double sampleRate = 48000.0;

    /** Announces a format to the callback; the benchmark calls the callback itself. */
    class StandInDevice final : public juce::AudioIODevice
    {
    public:
        StandInDevice (int bufferSizeToUse, int channelsToUse)
            : juce::AudioIODevice ("Stand-in", "Benchmark"), bufferSize (bufferSizeToUse), channels (channelsToUse) {}

        juce::StringArray getOutputChannelNames() override        { return {}; }
        juce::StringArray getInputChannelNames() override         { return {}; }
        juce::Array<double> getAvailableSampleRates() override    { return { sampleRate }; }
        juce::Array<int> getAvailableBufferSizes() override       { return { bufferSize }; }
        int getDefaultBufferSize() override                       { return bufferSize; }
        juce::String open (const juce::BigInteger&, const juce::BigInteger&, double, int) override { return {}; }
        void close() override {}
        bool isOpen() override                                    { return true; }
        void start (juce::AudioIODeviceCallback*) override {}
        void stop() override {}
        bool isPlaying() override                                 { return true; }
        juce::String getLastError() override                      { return {}; }
        int getCurrentBufferSizeSamples() override                { return bufferSize; }
        double getCurrentSampleRate() override                    { return sampleRate; }
        int getCurrentBitDepth() override                         { return 32; }
        juce::BigInteger getActiveOutputChannels() const override { return {}; }
        juce::BigInteger getActiveInputChannels() const override
        {
            juce::BigInteger bits;
            bits.setRange (0, channels, true);
            return bits;
        }
        int getOutputLatencyInSamples() override                  { return 0; }
        int getInputLatencyInSamples() override                   { return 0; }

    private:
        int bufferSize, channels;
    };

    std::vector<std::vector<float>> sineChannels (int channels, int frames)
    {
        const auto amplitude = std::pow (10.0, -23.0 / 20.0);
        std::vector<std::vector<float>> out ((size_t) channels, std::vector<float> ((size_t) frames));
        for (auto& channel : out)
            for (int i = 0; i < frames; ++i)
                channel[(size_t) i] = (float) (amplitude * std::sin (juce::MathConstants<double>::twoPi * 1000.0 * i / sampleRate));
        return out;
    }

    double secondsPerBlockOfProcessOnly (int channels, int frames)
    {
        LoudnessAnalyzer analyzer;
        analyzer.init ((uint32_t) sampleRate, (uint32_t) channels);
        const auto input = sineChannels (channels, frames);
        std::vector<float> interleaved ((size_t) (channels * frames));
        for (int i = 0; i < frames; ++i)
            for (int c = 0; c < channels; ++c)
                interleaved[(size_t) (i * channels + c)] = input[(size_t) c][(size_t) i];

        // Whole multiples of 50 blocks, so the slower every-50th block weighs the same as in the run.
        const int blocks = 50 * juce::jmax (4, 200000 / (frames * channels));
        const auto start = std::chrono::steady_clock::now();
        for (int b = 0; b < blocks; ++b)
            analyzer.process (interleaved.data(), (uint64_t) frames);
        return std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count() / blocks;
    }
}

static void callbackBlock (benchmark::State& state)
{
    const auto frames = (int) state.range (0);
    const auto channels = (int) state.range (1);

    const auto baseline = secondsPerBlockOfProcessOnly (channels, frames);

    LoudnessAnalyzer analyzer;
    PerSourceAudioCallback callback;
    callback.analyzer = &analyzer;
    StandInDevice device (frames, channels);
    callback.audioDeviceAboutToStart (&device);

    const auto input = sineChannels (channels, frames);
    std::vector<const float*> pointers;
    for (auto& c : input)
        pointers.push_back (c.data());

    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state)
        callback.audioDeviceIOCallbackWithContext (pointers.data(), channels, nullptr, 0, frames, {});
    const auto perBlock = std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count()
                          / (double) state.iterations();

    const auto blockSeconds = frames / sampleRate;
    state.counters["xRealTime"] = benchmark::Counter (blockSeconds, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["shareOfBlock"] = benchmark::Counter (blockSeconds, benchmark::Counter::kIsIterationInvariantRate
                                                                        | benchmark::Counter::kInvert);
    state.counters["vsProcessOnly"] = perBlock / baseline;
}
BENCHMARK (callbackBlock)->ArgNames ({ "frames", "channels" })
    ->Args ({ 512, 2 })->Args ({ 64, 2 })->Args ({ 512, 8 })->Args ({ 64, 8 })
    ->MinTime (0.5);
