#include "sources/PerSourceAudioCallback.h"
#include "tests/support/AlsaTestDevice.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <new>

using halvarin::test::AlsaTestDevice;

// Counts the allocations made on a thread while it is inside the callback under test.
namespace
{
    thread_local bool countingAllocations = false;
    std::atomic<int> allocationsCounted { 0 };
}

void* operator new (std::size_t size)
{
    if (countingAllocations)
        allocationsCounted.fetch_add (1);
    if (void* p = std::malloc (size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}

void operator delete (void* p) noexcept { std::free (p); }
void operator delete (void* p, std::size_t) noexcept { std::free (p); }

namespace
{
    /** Drives the callback with blocks of our own, counting allocations inside it. */
    struct Block
    {
        explicit Block (std::vector<std::vector<float>> channelsToUse) : channels (std::move (channelsToUse))
        {
            for (auto& c : channels)
                pointers.push_back (c.empty() ? nullptr : c.data());
        }

        int deliverTo (PerSourceAudioCallback& callback, int numSamples, int numInputChannels = -1) const
        {
            const auto before = allocationsCounted.load();
            countingAllocations = true;
            callback.audioDeviceIOCallbackWithContext (pointers.data(),
                                                       numInputChannels < 0 ? (int) pointers.size() : numInputChannels,
                                                       nullptr, 0, numSamples, {});
            countingAllocations = false;
            return allocationsCounted.load() - before;
        }

        std::vector<std::vector<float>> channels;   // empty: a null channel pointer
        std::vector<const float*> pointers;
    };

    /** A real test device, opened for its format; the callback under test is not attached. */
    struct OpenDevice
    {
        explicit OpenDevice (AlsaTestDevice::Setup device) : devices ({ device })
        {
            manager.initialiseWithDefaultDevices (2, 0);
            auto setup = manager.getAudioDeviceSetup();
            setup.inputDeviceName = devices.getName (0);
            setup.useDefaultInputChannels = true;
            manager.setAudioDeviceSetup (setup, true);
        }

        juce::AudioIODevice* get() { return manager.getCurrentAudioDevice(); }

        AlsaTestDevice devices;
        juce::AudioDeviceManager manager;
    };
}

TEST (PerSourceAudioCallback, BlocksUpToTheAnnouncedSizeNeverAllocate)
{
    OpenDevice device ({ "Halvarin Eight", -20.0, 8 });
    ASSERT_NE (device.get(), nullptr);
    const auto announced = device.get()->getCurrentBufferSizeSamples();
    ASSERT_GT (announced, 64);

    LoudnessAnalyzer analyzer;
    PerSourceAudioCallback callback;
    callback.analyzer = &analyzer;
    callback.audioDeviceAboutToStart (device.get());
    ASSERT_EQ (callback.getNumChannels(), 8);

    const auto signal = halvarin::test::sine (-20.0, 4.0 * announced / 48000.0, 1);
    const Block block (std::vector<std::vector<float>> (8, signal));

    int allocations = 0;
    for (const int size : { 1, 64, announced - 1, announced })
        for (int repeat = 0; repeat < 60; ++repeat)   // past the analyzer's 50th block
            allocations += block.deliverTo (callback, size);
    EXPECT_EQ (allocations, 0);

    // A larger block than announced is measured in pieces of the buffer, still without allocating.
    EXPECT_EQ (block.deliverTo (callback, 3 * announced + 7), 0);
}

// The pieces of an oversized block lose and repeat nothing: a programme whose level changes,
// delivered in blocks of five times the announced size, reads as the same programme measured
// by the analyzer in one go.
TEST (PerSourceAudioCallback, OversizedBlocksAreMeasuredWhole)
{
    OpenDevice device ({ "Halvarin Stereo", -23.0, 2 });
    ASSERT_NE (device.get(), nullptr);
    const auto blockSize = 5 * device.get()->getCurrentBufferSizeSamples() + 3;

    std::vector<std::vector<float>> channels (2);
    std::vector<float> interleaved;
    for (int second = 0; second < 6; ++second)
    {
        const auto part = halvarin::test::sine (second % 2 == 0 ? -20.0 : -35.0, 1.0, 1, 48000.0, 1000.0,
                                                (uint64_t) second * 48000);
        for (auto v : part)
        {
            channels[0].push_back (v);
            channels[1].push_back (0.5f * v);
            interleaved.insert (interleaved.end(), { v, 0.5f * v });
        }
    }

    LoudnessAnalyzer analyzer, reference;
    PerSourceAudioCallback callback;
    callback.analyzer = &analyzer;
    callback.audioDeviceAboutToStart (device.get());
    ASSERT_TRUE (reference.init (48000, 2));

    const auto frames = (int) channels[0].size();
    for (int start = 0; start < frames; start += blockSize)
    {
        const float* pointers[] = { channels[0].data() + start, channels[1].data() + start };
        callback.audioDeviceIOCallbackWithContext (pointers, 2, nullptr, 0, std::min (blockSize, frames - start), {});
    }
    reference.process (interleaved.data(), (uint64_t) frames);

    EXPECT_NEAR (analyzer.getReadings().integratedLufs, reference.getReadings().integratedLufs, 1e-9);
    EXPECT_NEAR (analyzer.getReadings().shortTermLufs, reference.getReadings().shortTermLufs, 1e-9);
    EXPECT_NEAR (analyzer.getReadings().maxMomentaryLufs, reference.getReadings().maxMomentaryLufs, 1e-9);
    EXPECT_LT (reference.getReadings().integratedLufs, -20.0);
}

TEST (PerSourceAudioCallback, MissingInputChannelsAreMeasuredAsSilence)
{
    OpenDevice device ({ "Halvarin Stereo", -23.0, 2 });
    ASSERT_NE (device.get(), nullptr);

    LoudnessAnalyzer analyzer;
    PerSourceAudioCallback callback;
    callback.analyzer = &analyzer;
    callback.audioDeviceAboutToStart (device.get());
    ASSERT_EQ (callback.getNumChannels(), 2);

    const auto left = halvarin::test::sine (-23.0, 0.01, 1);

    struct Case { const char* what; std::vector<std::vector<float>> channels; int count; };
    const Case cases[] = { { "null pointer", { left, {} }, 2 },
                           { "one channel of two", { left, left }, 1 } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        Block (c.channels).deliverTo (callback, (int) left.size(), c.count);
        EXPECT_NEAR (analyzer.getReadings().peakLeftDb, -23.0, 0.01);
        EXPECT_EQ (analyzer.getReadings().peakRightDb, LoudnessAnalyzer::noValue);
    }
}

TEST (PerSourceAudioCallback, StartTakesTheFormatAndStopForgetsIt)
{
    OpenDevice device ({ "Halvarin Mono 44k", -23.0, 1, 44100 });
    ASSERT_NE (device.get(), nullptr);

    LoudnessAnalyzer analyzer;
    PerSourceAudioCallback callback;
    EXPECT_EQ (callback.getNumChannels(), 0);
    EXPECT_EQ (callback.getSampleRate(), 0u);

    callback.analyzer = &analyzer;
    device.manager.addAudioCallback (&callback);
    EXPECT_EQ (callback.getNumChannels(), 1);
    EXPECT_EQ (callback.getSampleRate(), 44100u);
    EXPECT_EQ (analyzer.getSampleRate(), 44100u);
    EXPECT_EQ (analyzer.getNumChannels(), 1u);

    // Real time on a loaded machine may come late: wait for the full 400 ms window.
    for (int waited = 0; waited < 20000 && std::abs (analyzer.getReadings().momentaryLufs + 26.01) > 0.1; waited += 20)
        juce::Thread::sleep (20);
    EXPECT_NEAR (analyzer.getReadings().momentaryLufs, -26.01, 0.1);

    device.manager.removeAudioCallback (&callback);
    EXPECT_EQ (callback.getNumChannels(), 0);
    EXPECT_EQ (callback.getSampleRate(), 0u);

    // Stopped: blocks are ignored.
    analyzer.reset();
    const auto signal = halvarin::test::sine (-10.0, 0.01, 1);
    Block ({ signal }).deliverTo (callback, (int) signal.size());
    EXPECT_EQ (analyzer.getReadings().peakLeftDb, LoudnessAnalyzer::noValue);
}
