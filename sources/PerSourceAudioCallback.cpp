#include "PerSourceAudioCallback.h"

void PerSourceAudioCallback::audioDeviceIOCallbackWithContext (const float* const* inputChannelData,
                                                               int numInputChannels,
                                                               float* const*, int, int numSamples,
                                                               const juce::AudioIODeviceCallbackContext&)
{
    const auto channels = numChannels.load (std::memory_order_relaxed);

    if (inputChannelData == nullptr || numInputChannels < 1 || numSamples < 1 || analyzer == nullptr
        || ! analyzer->isReady() || channels < 1)
        return;

    const auto frames = (size_t) numSamples;
    const auto stride = (size_t) channels;

    // Only a block larger than the one announced at start gets here.
    if (interleaveBuffer.size() < frames * stride)
        interleaveBuffer.resize (frames * stride);

    auto* out = interleaveBuffer.data();

    for (size_t c = 0; c < stride; ++c)
    {
        const float* in = (int) c < numInputChannels ? inputChannelData[c] : nullptr;

        if (in != nullptr)
            for (size_t i = 0; i < frames; ++i)
                out[i * stride + c] = in[i];
        else
            for (size_t i = 0; i < frames; ++i)
                out[i * stride + c] = 0.0f;
    }

    analyzer->process (out, (uint64_t) numSamples);
}

void PerSourceAudioCallback::audioDeviceAboutToStart (juce::AudioIODevice* device)
{
    if (device == nullptr)
        return;

    const auto rate = (uint32_t) device->getCurrentSampleRate();
    auto channels = device->getActiveInputChannels().countNumberOfSetBits();
    if (channels == 0)
        channels = 2;

    interleaveBuffer.resize ((size_t) juce::jmax (0, device->getCurrentBufferSizeSamples()) * (size_t) channels);

    sampleRate.store (rate, std::memory_order_relaxed);
    numChannels.store (channels, std::memory_order_relaxed);

    if (analyzer != nullptr)
        analyzer->init (rate, (uint32_t) channels);
}

void PerSourceAudioCallback::audioDeviceStopped()
{
    sampleRate.store (0, std::memory_order_relaxed);
    numChannels.store (0, std::memory_order_relaxed);
}
