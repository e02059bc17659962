// The device road's work per block (interleaving plus LoudnessAnalyzer::process) as a share of
// one core per source, against the road as it was before the reading grid, measured in the same
// run: interleaving plus raw libebur128 queried for momentary, short-term and integrated on
// every block, loudness range and true peak every 50th block.
//   coreShare    CPU time per second of audio, one source
//   sixteen      the same for sixteen sources
//   vsPerBlock   against the old road on the same blocks (below 1: cheaper)

#include "sources/PerSourceAudioCallback.h"
#include "bench/PerBlockQueryRoad.h"

#include <benchmark/benchmark.h>
#include <ebur128.h>

#include <ctime>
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

    // CPU time of this thread: the machine may be busy with other work.
    double threadCpuSeconds()
    {
        timespec t {};
        clock_gettime (CLOCK_THREAD_CPUTIME_ID, &t);
        return (double) t.tv_sec + 1e-9 * (double) t.tv_nsec;
    }

    void interleave (const std::vector<std::vector<float>>& input, int frames, std::vector<float>& out)
    {
        for (int i = 0; i < frames; ++i)
            for (size_t c = 0; c < input.size(); ++c)
                out[(size_t) i * input.size() + c] = input[c][(size_t) i];
    }

    // The road before the reading grid: every query on every block.
    double secondsPerBlockOfTheOldRoad (int channels, int frames)
    {
        auto* st = ebur128_init ((unsigned) channels, (unsigned long) sampleRate, 127);
        const auto input = sineChannels (channels, frames);
        std::vector<float> scratch (input.size() * (size_t) frames);

        const int blocks = 50 * juce::jmax (4, 20000 / (frames * channels));
        const auto start = threadCpuSeconds();
        for (int b = 1; b <= blocks; ++b)
        {
            interleave (input, frames, scratch);
            measureQueryingEveryBlock (st, scratch.data(), (size_t) frames, (unsigned) channels, (uint64_t) b);
        }
        const auto seconds = (threadCpuSeconds() - start) / blocks;
        ebur128_destroy (&st);
        return seconds;
    }
}

static void callbackBlock (benchmark::State& state)
{
    const auto frames = (int) state.range (0);
    const auto channels = (int) state.range (1);

    const auto oldRoad = secondsPerBlockOfTheOldRoad (channels, frames);

    LoudnessAnalyzer analyzer;
    PerSourceAudioCallback callback;
    callback.analyzer = &analyzer;
    StandInDevice device (frames, channels);
    callback.audioDeviceAboutToStart (&device);

    const auto input = sineChannels (channels, frames);
    std::vector<const float*> pointers;
    for (auto& c : input)
        pointers.push_back (c.data());

    const auto start = threadCpuSeconds();
    for (auto _ : state)
        callback.audioDeviceIOCallbackWithContext (pointers.data(), channels, nullptr, 0, frames, {});
    const auto perBlock = (threadCpuSeconds() - start) / (double) state.iterations();

    const auto blockSeconds = frames / sampleRate;
    state.counters["coreShare"] = perBlock / blockSeconds;
    state.counters["sixteen"] = 16.0 * perBlock / blockSeconds;
    state.counters["oldCoreShare"] = oldRoad / blockSeconds;
    state.counters["vsPerBlock"] = perBlock / oldRoad;
}
BENCHMARK (callbackBlock)->ArgNames ({ "frames", "channels" })
    ->Args ({ 64, 2 })->Args ({ 512, 2 })->Args ({ 1024, 2 })->Args ({ 64, 8 })->Args ({ 512, 8 })->Args ({ 1024, 8 })
    ->MinTime (1.0);
