#pragma once

#include "analysis/LoudnessAnalyzer.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <atomic>
#include <cstdint>
#include <vector>

/** The device road of one source: interleaves each input block and measures it on the
    device's audio thread.

    The registry sets `analyzer` right after construction, before the callback is added to
    its device manager, and removes the callback before the analyzer goes away.
*/
class PerSourceAudioCallback : public juce::AudioIODeviceCallback
{
public:
    /** Channels measured at most: the first ones of a device that has more. */
    static constexpr int maxChannels = LoudnessAnalyzer::maxPeakChannels;

    PerSourceAudioCallback() = default;
    ~PerSourceAudioCallback() override = default;

    /** Audio thread: interleaves the input channels into the scratch block and measures it,
        in pieces of the scratch block when the device hands over more than it announced. */
    void audioDeviceIOCallbackWithContext (const float* const* inputChannelData, int numInputChannels,
                                           float* const* outputChannelData, int numOutputChannels,
                                           int numSamples,
                                           const juce::AudioIODeviceCallbackContext& context) override;

    /** Takes the device's format (every active input channel, at most maxChannels), sizes the
        scratch block and starts a new measurement. */
    void audioDeviceAboutToStart (juce::AudioIODevice* device) override;

    /** Forgets the format, so later blocks are ignored and the queries report nothing. */
    void audioDeviceStopped() override;

    /** Sample rate of the running device (truncated), 0 when stopped. Any thread. */
    uint32_t getSampleRate() const noexcept   { return sampleRate.load (std::memory_order_relaxed); }

    /** Channels per interleaved frame, 0 when stopped. Any thread. */
    int getNumChannels() const noexcept       { return numChannels.load (std::memory_order_relaxed); }

    /** Frames the device has called back with since construction: only ever grows. Any thread. */
    uint64_t getFramesDelivered() const noexcept  { return framesDelivered.load (std::memory_order_relaxed); }

    /** Not owned. */
    LoudnessAnalyzer* analyzer = nullptr;

private:
    // Sized by start, before the device calls back; the audio thread only writes into it.
    std::vector<float> interleaveBuffer;
    // Read by the message thread's format queries while the device runs.
    std::atomic<uint32_t> sampleRate { 0 };
    std::atomic<int> numChannels { 0 };
    // Written by the audio thread only: a device that stops calling back stops this count.
    std::atomic<uint64_t> framesDelivered { 0 };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PerSourceAudioCallback)
};
