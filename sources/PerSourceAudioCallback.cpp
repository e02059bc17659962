#include "PerSourceAudioCallback.h"

#include <algorithm>

namespace
{
    // At least this many frames per piece, whatever buffer size a device announces.
    constexpr size_t minimumPieceFrames = 512;
}

void PerSourceAudioCallback::audioDeviceIOCallbackWithContext (const float* const* inputChannelData,
                                                               int numInputChannels,
                                                               float* const*, int, int numSamples,
                                                               const juce::AudioIODeviceCallbackContext&)
{
    const auto channels = numChannels.load (std::memory_order_relaxed);

    if (numSamples > 0)
        framesDelivered.store (framesDelivered.load (std::memory_order_relaxed) + (uint64_t) numSamples,
                               std::memory_order_relaxed);

    if (inputChannelData == nullptr || numInputChannels < 1 || numSamples < 1 || analyzer == nullptr
        || ! analyzer->isReady() || channels < 1)
        return;

    const auto stride = (size_t) channels;
    const auto pieceFrames = interleaveBuffer.size() / stride;
    auto* out = interleaveBuffer.data();

    // A block larger than the one announced at start is measured in pieces rather than growing
    // the buffer here: loudness does not depend on how the audio is cut (the sample peaks are
    // then those of the last piece, at least 512 frames).
    for (size_t start = 0; start < (size_t) numSamples; start += pieceFrames)
    {
        const auto frames = std::min (pieceFrames, (size_t) numSamples - start);

        for (size_t c = 0; c < stride; ++c)
        {
            const float* in = (int) c < numInputChannels ? inputChannelData[c] : nullptr;

            if (in != nullptr)
                for (size_t i = 0; i < frames; ++i)
                    out[i * stride + c] = in[start + i];
            else
                for (size_t i = 0; i < frames; ++i)
                    out[i * stride + c] = 0.0f;
        }

        analyzer->process (out, (uint64_t) frames);
    }
}

void PerSourceAudioCallback::audioDeviceAboutToStart (juce::AudioIODevice* device)
{
    if (device == nullptr)
        return;

    const auto rate = (uint32_t) device->getCurrentSampleRate();
    auto channels = juce::jmin (maxChannels, device->getActiveInputChannels().countNumberOfSetBits());
    if (channels == 0)
        channels = 2;

    const auto frames = juce::jmax (minimumPieceFrames, (size_t) juce::jmax (0, device->getCurrentBufferSizeSamples()));
    interleaveBuffer.assign (frames * (size_t) channels, 0.0f);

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
