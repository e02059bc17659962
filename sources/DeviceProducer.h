#pragma once

#include "sources/PerSourceAudioCallback.h"
#include "sources/SourceProducer.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <memory>

class LoudnessAnalyzer;

/** An audio input device of its own, measured on the device's audio thread. */
class DeviceProducer final : public SourceProducer
{
public:
    /** The device is opened by start(); deviceName empty: the system's default input. */
    DeviceProducer (LoudnessAnalyzer& analyzer, const juce::String& deviceName);
    ~DeviceProducer() override;

    /** Opens the device; one that cannot be opened leaves the producer idle, "No Device". */
    void start (DecoderStart) override;
    void requestStop() noexcept override {}
    bool stop (int maxWaitMs) override;
    ProducerSnapshot observe() const override;

    /** Names of the input devices of the default device type, scanned afresh on every call. */
    static juce::StringArray getAvailableInputDevices();
    /** Names of the available audio device types. */
    static juce::StringArray getAvailableDeviceTypes();

private:
    LoudnessAnalyzer& analyzer;
    const juce::String requestedDevice;
    std::unique_ptr<juce::AudioDeviceManager> deviceManager;
    std::unique_ptr<PerSourceAudioCallback> audioCallback;
    juce::String openedName;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (DeviceProducer)
};
