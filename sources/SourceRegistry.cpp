#include "SourceRegistry.h"

#include "sources/DeviceProducer.h"
#include "streaming/FFmpegLoader.h"

#include <algorithm>
#include <chrono>
#include <limits>

namespace
{
    const juce::String streamWithoutUrlText ("Stream (no URL)");
    const juce::String ffmpegMissingText ("FFmpeg not available");

    juce::String describeChannels (int channels)
    {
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
}

SourceRegistry::SourceRegistry()
    : SourceRegistry (FFmpegLoader::getDefaultLibraries())
{
}

SourceRegistry::SourceRegistry (FFmpegLoader::Libraries& ffmpegLibraries, SourceFactory factoryToUse)
    : ffmpeg (ffmpegLibraries), factory (std::move (factoryToUse))
{
    // Loaded here, on the message thread, before any decoder exists; later questions go to isAvailable.
    (void) ffmpeg.tryLoad();
}

SourceRegistry::~SourceRegistry()
{
    stopAll (stopWaitMs);

    while (! sources.empty())
        sources.pop_back();
}

void SourceRegistry::stopAll (int maxWaitMs)
{
    // Measurement and reconnects end first: nothing is drained or restarted while the sources go.
    supervisor.stop();
    meteringClock.stop();

    // Every producer is told first, then all are waited for under one deadline: one still
    // blocked after it is left to end on its own, never touching its analyzer again.
    for (auto& source : sources)
        source->requestStop();

    // A monotonic clock: the 32-bit millisecond counter wraps after 49.7 days, and a deadline
    // taken across the wrap would wait for weeks.
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds (std::max (0, maxWaitMs));
    const auto remainingMs = [deadline]
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - Clock::now()).count();
        return (int) std::clamp<int64_t> (left, 0, std::numeric_limits<int>::max());
    };

    for (auto& source : sources)
        (void) source->stop (remainingMs());
}

int SourceRegistry::addDeviceSource (const juce::String& deviceName)
{
    return append (SourceType::Device, deviceName);
}

int SourceRegistry::addStreamSource (const juce::String& url)
{
    if (! isStreamingAvailable())
        return -1;
    return append (SourceType::Stream, url);
}

int SourceRegistry::append (SourceType type, const juce::String& location)
{
    sources.push_back (std::make_unique<LoudnessSource> (nextId++, meteringClock));
    if (! setUp (*sources.back(), type, location))
    {
        sources.pop_back();
        return -1;
    }
    return (int) sources.size() - 1;
}

bool SourceRegistry::setUp (LoudnessSource& source, SourceType type, const juce::String& location)
{
    if (type == SourceType::Stream && location.isEmpty())
    {
        // No producer until a URL is given.
        source.setUp (type, location, nullptr, streamWithoutUrlText);
        return true;
    }

    const auto id = source.getId();
    bool made = false;

    source.setUp (type, location, [&] (LoudnessAnalyzer& analyzer)
    {
        SourceFactory::Context context { ffmpeg, analyzer, meteringClock, [this, id] { announceIfRenamed (id); } };
        auto producer = factory.make (type, location, context);
        made = producer != nullptr;
        return producer;
    }, ffmpegMissingText, true);

    return made;
}

void SourceRegistry::removeSource (int index)
{
    if (auto* source = find (index))
    {
        (void) source->stop (LoudnessSource::replaceWaitMs);
        sources.erase (sources.begin() + index);
    }
}

bool SourceRegistry::changeSourceType (int index, SourceType newType)
{
    auto* source = find (index);
    if (source == nullptr || source->getType() == newType)
        return false;

    (void) setUp (*source, newType, {});
    return true;
}

bool SourceRegistry::changeSourceDevice (int index, const juce::String& deviceName)
{
    auto* source = find (index);
    if (source == nullptr)
        return false;

    (void) setUp (*source, SourceType::Device, deviceName);
    return true;
}

bool SourceRegistry::changeSourceStream (int index, const juce::String& url)
{
    auto* source = find (index);
    if (source == nullptr)
        return false;

    if (! isStreamingAvailable())
    {
        source->setUp (SourceType::Stream, url, nullptr, ffmpegMissingText, true);
        return false;
    }
    return setUp (*source, SourceType::Stream, url);
}

void SourceRegistry::announceIfRenamed (SourceId id)
{
    const auto index = indexOf (id);
    if (index >= 0 && sources[(size_t) index]->takeNameChange() && onSourceChanged)
        onSourceChanged (index);
}

bool SourceRegistry::isResolving (int index) const
{
    const auto* source = getSource (index);
    return source != nullptr && source->observe().resolving;
}

bool SourceRegistry::isStreamingAvailable() const
{
    return ffmpeg.isAvailable();
}

const LoudnessSource* SourceRegistry::getSource (int index) const
{
    return find (index);
}

LoudnessSource* SourceRegistry::find (int index) const
{
    return juce::isPositiveAndBelow (index, (int) sources.size()) ? sources[(size_t) index].get() : nullptr;
}

int SourceRegistry::getSourceCount() const
{
    return (int) sources.size();
}

int SourceRegistry::indexOf (SourceId id) const
{
    const auto found = std::find_if (sources.begin(), sources.end(), [id] (const auto& s) { return s->getId() == id; });
    return found != sources.end() ? (int) std::distance (sources.begin(), found) : -1;
}

juce::StringArray SourceRegistry::getAvailableInputDevices() const
{
    return DeviceProducer::getAvailableInputDevices();
}

juce::StringArray SourceRegistry::getAvailableDeviceTypes() const
{
    return DeviceProducer::getAvailableDeviceTypes();
}

juce::String SourceRegistry::getChannelConfigString (int index) const
{
    const auto* source = getSource (index);
    return source != nullptr ? describeChannels (source->observe().numChannels) : describeChannels (0);
}

double SourceRegistry::getCurrentSampleRate (int index) const
{
    const auto* source = getSource (index);
    return source != nullptr ? source->observe().sampleRate : 0.0;
}

SourceHealth SourceRegistry::getHealth (int index) const
{
    const auto* source = getSource (index);
    return source != nullptr ? source->getHealth() : SourceHealth {};
}

uint64_t SourceRegistry::getReconnectCount (int index) const
{
    const auto* source = getSource (index);
    return source != nullptr ? source->getReconnectCount() : 0;
}

double SourceRegistry::getMeasuredSeconds (int index) const
{
    const auto* source = getSource (index);
    if (source == nullptr)
        return 0.0;

    const auto& analyzer = source->getAnalyzer();
    const auto rate = analyzer.getSampleRate();
    return rate > 0 ? (double) analyzer.getMeasuredFrameCount() / (double) rate : 0.0;
}

void SourceRegistry::resetMeasurement (int index)
{
    if (auto* source = find (index))
        source->getAnalyzer().reset();
}

void SourceRegistry::resetAllMeasurements()
{
    std::vector<LoudnessAnalyzer*> analyzers;
    for (auto& source : sources)
        analyzers.push_back (&source->getAnalyzer());
    LoudnessAnalyzer::resetTogether (analyzers);
}
