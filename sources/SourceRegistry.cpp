#include "SourceRegistry.h"

#include "streaming/FFmpegLoader.h"
#include "streaming/YouTubeResolver.h"

#include <algorithm>

namespace
{
    const juce::String noDeviceText ("No Device");
    const juce::String streamWithoutUrlText ("Stream (no URL)");
    const juce::String ffmpegMissingText ("FFmpeg not available");
    const juce::String resolvingText ("YouTube: resolving...");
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

SourceRegistry::SourceRegistry()
    : SourceRegistry (FFmpegLoader::getDefaultLibraries())
{
}

SourceRegistry::SourceRegistry (FFmpegLoader::Libraries& ffmpegLibraries)
    : ffmpeg (ffmpegLibraries)
{
    // Loaded here, on the message thread, before any decoder exists; later questions go to isAvailable.
    (void) ffmpeg.tryLoad();
}

SourceRegistry::~SourceRegistry()
{
    stopAll (stopWaitMs);

    while (! sources.empty())
    {
        supervisor.sourceRemoved (*sources.back());
        sources.pop_back();
    }
}

void SourceRegistry::stopAll (int maxWaitMs)
{
    // Measurement and reconnects end first: nothing is drained or reopened while the sources go.
    // Every resolution is told to give up at once, so their waits overlap.
    supervisor.stop();
    meteringClock.stop();
    for (auto& source : sources)
        if (source->resolution != nullptr)
            source->resolution->cancel();

    // Every decoder is signalled first, then all are waited for under one deadline: a decoder
    // still blocked after it is left to end on its own, never touching its analyzer again.
    for (auto& source : sources)
    {
        if (source->streamDecoder != nullptr) source->streamDecoder->requestStop();
        if (source->dashDecoder != nullptr)   source->dashDecoder->requestStop();
    }

    const auto deadline = juce::Time::getMillisecondCounter() + (uint32_t) std::max (0, maxWaitMs);
    const auto remainingMs = [deadline] { return (int) std::max<int64_t> (0, (int64_t) deadline - (int64_t) juce::Time::getMillisecondCounter()); };

    for (auto& source : sources)
    {
        if (source->streamDecoder != nullptr) source->streamDecoder->stopDecoding (remainingMs());
        if (source->dashDecoder != nullptr)   source->dashDecoder->stopDecoding (remainingMs());
    }

    for (auto& source : sources)
        stopSource (*source);
}

int SourceRegistry::addDeviceSource (const juce::String& deviceName)
{
    auto source = std::make_unique<LoudnessSource>();
    source->type = SourceType::Device;
    initDeviceSource (*source, deviceName);
    supervisor.sourceSetUp (*source);

    sources.push_back (std::move (source));
    return (int) sources.size() - 1;
}

void SourceRegistry::removeSource (int index)
{
    if (! isValidIndex (index))
        return;

    stopSource (*sources[(size_t) index]);
    supervisor.sourceRemoved (*sources[(size_t) index]);
    sources.erase (sources.begin() + index);
}

bool SourceRegistry::changeSourceType (int index, SourceType newType)
{
    if (! isValidIndex (index))
        return false;

    auto& source = *sources[(size_t) index];
    if (source.type == newType)
        return false;

    stopSource (source);
    source.type = newType;
    source.analyzer = std::make_unique<LoudnessAnalyzer>();

    if (newType == SourceType::Device)
    {
        initDeviceSource (source, {});
    }
    else
    {
        // No producer until a URL is given.
        source.active = false;
        source.displayName = streamWithoutUrlText;
    }

    supervisor.sourceSetUp (source);
    return true;
}

bool SourceRegistry::changeSourceDevice (int index, const juce::String& deviceName)
{
    if (! isValidIndex (index))
        return false;

    auto& source = *sources[(size_t) index];
    stopSource (source);
    source.type = SourceType::Device;
    source.analyzer = std::make_unique<LoudnessAnalyzer>();
    initDeviceSource (source, deviceName);
    supervisor.sourceSetUp (source);
    return true;
}

int SourceRegistry::addStreamSource (const juce::String& url)
{
    auto source = std::make_unique<LoudnessSource>();
    source->type = SourceType::Stream;

    if (! initStreamSource (*source, url))
        return -1;

    supervisor.sourceSetUp (*source);
    sources.push_back (std::move (source));
    return (int) sources.size() - 1;
}

bool SourceRegistry::changeSourceStream (int index, const juce::String& url)
{
    if (! isValidIndex (index))
        return false;

    auto& source = *sources[(size_t) index];
    stopSource (source);
    source.type = SourceType::Stream;
    source.analyzer = std::make_unique<LoudnessAnalyzer>();
    const bool ok = initStreamSource (source, url);
    supervisor.sourceSetUp (source);
    return ok;
}

bool SourceRegistry::isStreamingAvailable() const
{
    return ffmpeg.isAvailable();
}

LoudnessSource* SourceRegistry::getSource (int index)
{
    return isValidIndex (index) ? sources[(size_t) index].get() : nullptr;
}

const LoudnessSource* SourceRegistry::getSource (int index) const
{
    return isValidIndex (index) ? sources[(size_t) index].get() : nullptr;
}

int SourceRegistry::getSourceCount() const
{
    return (int) sources.size();
}

void SourceRegistry::stopSource (LoudnessSource& source)
{
    // Before the analyzer can be replaced or destroyed; a resolution's late result is dropped.
    meteringClock.remove (*source.analyzer);
    source.resolution.reset();

    switch (source.type)
    {
        case SourceType::Device:
            // The callback leaves the device before either is destroyed; closing the device
            // waits for its audio thread, so nothing feeds the analyzer afterwards.
            if (source.deviceManager != nullptr && source.audioCallback != nullptr)
                source.deviceManager->removeAudioCallback (source.audioCallback.get());
            source.audioCallback.reset();
            source.deviceManager.reset();
            break;

        case SourceType::Stream:
            stopDecoders (source);
            break;
    }

    source.active = false;
}

void SourceRegistry::stopDecoders (LoudnessSource& source)
{
    // Each stop waits for the decoder's thread, so nothing feeds the analyzer afterwards.
    if (source.streamDecoder != nullptr)
    {
        source.streamDecoder->stopDecoding();
        source.streamDecoder.reset();
    }
    if (source.dashDecoder != nullptr)
    {
        source.dashDecoder->stopDecoding();
        source.dashDecoder.reset();
    }
}

bool SourceRegistry::initDeviceSource (LoudnessSource& source, const juce::String& deviceName)
{
    source.deviceManager = std::make_unique<juce::AudioDeviceManager>();
    source.audioCallback = std::make_unique<PerSourceAudioCallback>();
    source.audioCallback->analyzer = source.analyzer.get();

    auto& manager = *source.deviceManager;
    // Set-up errors are not shown: the outcome is read from the manager below.
    (void) manager.initialiseWithDefaultDevices (inputChannelsRequested, 0);

    if (deviceName.isNotEmpty())
    {
        auto setup = manager.getAudioDeviceSetup();
        setup.inputDeviceName = deviceName;
        setup.useDefaultInputChannels = true;
        (void) manager.setAudioDeviceSetup (setup, true);
    }

    requestEveryOpenedChannel (manager);

    // Starts the measurement at once when a device is open (audioDeviceAboutToStart).
    manager.addAudioCallback (source.audioCallback.get());

    if (auto* device = manager.getCurrentAudioDevice())
    {
        source.displayName = device->getName();
        source.active = true;
    }
    else
    {
        source.displayName = noDeviceText;
        source.active = false;
    }

    return true;
}

bool SourceRegistry::initStreamSource (LoudnessSource& source, const juce::String& url)
{
    if (! ffmpeg.isAvailable())
    {
        source.displayName = ffmpegMissingText;
        source.active = false;
        return false;
    }

    if (url.isEmpty())
    {
        source.displayName = streamWithoutUrlText;
        source.deviceOrUrl = {};
        source.active = false;
        return true;
    }

    source.deviceOrUrl = url;

    if (YouTubeResolver::isYouTubeUrl (url))
    {
        startResolution (source, url);
        return true;
    }

    startDecoder (source, url);
    source.displayName = url;
    return true;
}

void SourceRegistry::startDecoder (LoudnessSource& source, const juce::String& mediaUrl, DecoderStart start)
{
    const auto mediaUrlUtf8 = mediaUrl.toStdString();
    meteringClock.add (*source.analyzer);

    if (mediaUrl.containsIgnoreCase (".mpd"))
    {
        source.dashDecoder.reset();
        source.dashDecoder = std::make_unique<DashStreamDecoder> (ffmpeg);
        source.dashDecoder->setAnalyzer (source.analyzer.get());
        source.dashDecoder->openAsync (mediaUrlUtf8, start);
    }
    else
    {
        source.streamDecoder.reset();
        source.streamDecoder = std::make_unique<StreamDecoder> (ffmpeg);
        source.streamDecoder->setAnalyzer (source.analyzer.get());
        source.streamDecoder->openAsync (mediaUrlUtf8, start);
    }

    source.active = true;
}

void SourceRegistry::startResolution (LoudnessSource& source, const juce::String& pageUrl)
{
    source.displayName = resolvingText;
    source.active = false;
    // A destroyed resolution never reports, and every record destroys its resolution before
    // the registry goes: the outcome only ever reaches a live registry.
    source.resolution = std::make_unique<PageResolution> (pageUrl, [this] (const PageResolution& r, const PageResolution::Outcome& o)
    {
        resolutionFinished (r, o);
    });
}

void SourceRegistry::resolutionFinished (const PageResolution& resolution, const PageResolution::Outcome& outcome)
{
    const auto found = std::find_if (sources.begin(), sources.end(),
                                     [&] (const auto& s) { return s->resolution.get() == &resolution; });
    if (found == sources.end())
        return;

    auto& source = **found;
    source.resolution.reset();

    if (outcome.mediaUrl.isEmpty())
    {
        source.displayName = "YouTube error: " + outcome.error;
        source.active = false;
    }
    else
    {
        startDecoder (source, outcome.mediaUrl, supervisor.getStartFor (source));
        source.displayName = "YouTube: " + source.deviceOrUrl;
    }

    supervisor.announceRename ((int) std::distance (sources.begin(), found));
}

void SourceRegistry::reopenStream (LoudnessSource& source, DecoderStart start)
{
    const auto url = source.deviceOrUrl.toStdString();
    if (source.dashDecoder != nullptr)
        source.dashDecoder->openAsync (url, start);
    else if (source.streamDecoder != nullptr)
        source.streamDecoder->openAsync (url, start);
}

void SourceRegistry::renewPage (LoudnessSource& source)
{
    // The analyzer stays, and stays with the metering clock: the ring's audio is still measured.
    stopDecoders (source);

    startResolution (source, source.deviceOrUrl);
}

bool SourceRegistry::isResolving (int index) const
{
    const auto* source = getSource (index);
    return source != nullptr && source->resolution != nullptr;
}

juce::StringArray SourceRegistry::getAvailableInputDevices() const
{
    juce::AudioDeviceManager scanner;
    (void) scanner.initialiseWithDefaultDevices (inputChannelsRequested, 0);

    if (auto* type = scanner.getCurrentDeviceTypeObject())
        return type->getDeviceNames (true);

    return {};
}

juce::StringArray SourceRegistry::getAvailableDeviceTypes() const
{
    juce::AudioDeviceManager scanner;
    (void) scanner.initialiseWithDefaultDevices (0, 0);

    juce::StringArray names;
    for (auto* type : scanner.getAvailableDeviceTypes())
        names.add (type->getTypeName());
    return names;
}

juce::String SourceRegistry::getChannelConfigString (int index) const
{
    const auto* source = getSource (index);
    if (source == nullptr)
        return "NONE";

    int channels = 0;
    switch (source->type)
    {
        case SourceType::Device:
            if (source->audioCallback == nullptr)
                return "NONE";
            channels = source->audioCallback->getNumChannels();
            break;

        case SourceType::Stream:
            if (source->dashDecoder != nullptr)
                channels = (int) source->dashDecoder->getNumChannels();
            else if (source->streamDecoder != nullptr)
                channels = (int) source->streamDecoder->getNumChannels();
            break;
    }

    switch (channels)
    {
        case 0:  return "NONE";
        case 1:  return "MONO";
        case 2:  return "STEREO";
        case 6:  return "5.1";
        case 8:  return "7.1";
        default: return juce::String (channels) + "ch";
    }
}

double SourceRegistry::getCurrentSampleRate (int index) const
{
    const auto* source = getSource (index);
    if (source == nullptr)
        return 0.0;

    switch (source->type)
    {
        case SourceType::Device:
            return source->audioCallback != nullptr ? (double) source->audioCallback->getSampleRate() : 0.0;

        case SourceType::Stream:
            if (source->dashDecoder != nullptr)
                return (double) source->dashDecoder->getSampleRate();
            if (source->streamDecoder != nullptr)
                return (double) source->streamDecoder->getSampleRate();
            return 0.0;
    }

    return 0.0;
}

SourceHealth SourceRegistry::getHealth (int index) const
{
    const auto* source = getSource (index);
    return source != nullptr ? supervisor.getHealth (*source) : SourceHealth {};
}

uint64_t SourceRegistry::getReconnectCount (int index) const
{
    const auto* source = getSource (index);
    return source != nullptr ? supervisor.getReconnectCount (*source) : 0;
}

double SourceRegistry::getMeasuredSeconds (int index) const
{
    const auto* source = getSource (index);
    if (source == nullptr)
        return 0.0;

    const auto rate = source->analyzer->getSampleRate();
    return rate > 0 ? (double) source->analyzer->getMeasuredFrameCount() / (double) rate : 0.0;
}

void SourceRegistry::resetMeasurement (int index)
{
    if (auto* source = getSource (index))
        source->analyzer->reset();
}

void SourceRegistry::resetAllMeasurements()
{
    std::vector<LoudnessAnalyzer*> analyzers;
    for (auto& source : sources)
        analyzers.push_back (source->analyzer.get());
    LoudnessAnalyzer::resetTogether (analyzers);
}

bool SourceRegistry::isValidIndex (int index) const
{
    return index >= 0 && index < (int) sources.size();
}
