#include "DeviceProducer.h"

namespace
{
    const juce::String noDeviceText ("No Device");
    constexpr int inputChannelsRequested = 2;

    // A device of a fixed channel count is opened with all of its channels whatever is asked
    // (JUCE's ALSA layer opens at least the device's minimum), yet only the channels asked for
    // reach the callback: ask for every opened channel, up to what the callback measures (the
    // first ones of a larger device). Devices that take any count (ALSA's default, plug and
    // pulse) stay at the two asked for.
    void requestEveryOpenedChannel (juce::AudioDeviceManager& manager)
    {
        const auto* device = manager.getCurrentAudioDevice();
        if (device == nullptr)
            return;

        // The manager's setup lists the opened channels too, not the ones that reach the callback.
        const auto opened = juce::jmin (PerSourceAudioCallback::maxChannels,
                                        device->getActiveInputChannels().countNumberOfSetBits());
        if (opened <= inputChannelsRequested)
            return;

        auto setup = manager.getAudioDeviceSetup();
        setup.useDefaultInputChannels = false;
        setup.inputChannels.clear();
        setup.inputChannels.setRange (0, opened, true);
        (void) manager.setAudioDeviceSetup (setup, true);
    }
}

DeviceProducer::DeviceProducer (LoudnessAnalyzer& analyzerToFeed, const juce::String& deviceName)
    : analyzer (analyzerToFeed), requestedDevice (deviceName)
{
}

DeviceProducer::~DeviceProducer()
{
    (void) stop (0);
}

void DeviceProducer::start (DecoderStart)
{
    (void) stop (0);

    deviceManager = std::make_unique<juce::AudioDeviceManager>();
    audioCallback = std::make_unique<PerSourceAudioCallback>();
    audioCallback->analyzer = &analyzer;

    auto& manager = *deviceManager;
    // Set-up errors are not shown: the outcome is read from the manager below.
    (void) manager.initialiseWithDefaultDevices (inputChannelsRequested, 0);

    if (requestedDevice.isNotEmpty())
    {
        auto setup = manager.getAudioDeviceSetup();
        setup.inputDeviceName = requestedDevice;
        setup.useDefaultInputChannels = true;
        (void) manager.setAudioDeviceSetup (setup, true);
    }

    requestEveryOpenedChannel (manager);

    // Starts the measurement at once when a device is open (audioDeviceAboutToStart).
    manager.addAudioCallback (audioCallback.get());

    const auto* device = manager.getCurrentAudioDevice();
    openedName = device != nullptr ? device->getName() : juce::String();
}

bool DeviceProducer::stop (int)
{
    // The callback leaves the device before either is destroyed; closing the device waits for
    // its audio thread, so nothing feeds the analyzer afterwards.
    if (deviceManager != nullptr && audioCallback != nullptr)
        deviceManager->removeAudioCallback (audioCallback.get());
    audioCallback.reset();
    deviceManager.reset();
    openedName = {};
    return true;
}

ProducerSnapshot DeviceProducer::observe() const
{
    ProducerSnapshot snapshot;
    const bool open = openedName.isNotEmpty() && audioCallback != nullptr;
    snapshot.active = open;
    snapshot.name = open ? openedName : noDeviceText;
    if (! open)
        return snapshot;

    // A device that stops calling back while open is stalled: its count stops.
    snapshot.phase = ProducerPhase::Delivering;
    snapshot.framesDelivered = audioCallback->getFramesDelivered();
    snapshot.sampleRate = (double) audioCallback->getSampleRate();
    snapshot.numChannels = audioCallback->getNumChannels();
    return snapshot;
}

juce::StringArray DeviceProducer::getAvailableInputDevices()
{
    juce::AudioDeviceManager scanner;
    (void) scanner.initialiseWithDefaultDevices (inputChannelsRequested, 0);

    if (auto* type = scanner.getCurrentDeviceTypeObject())
        return type->getDeviceNames (true);

    return {};
}

juce::StringArray DeviceProducer::getAvailableDeviceTypes()
{
    juce::AudioDeviceManager scanner;
    (void) scanner.initialiseWithDefaultDevices (0, 0);

    juce::StringArray names;
    for (auto* type : scanner.getAvailableDeviceTypes())
        names.add (type->getTypeName());
    return names;
}
