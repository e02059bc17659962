#include "SourceFactory.h"

#include "sources/DecoderProducer.h"
#include "sources/DeviceProducer.h"
#include "sources/PageProducer.h"
#include "streaming/DashStreamDecoder.h"
#include "streaming/FFmpegLoader.h"
#include "streaming/HlsStreamDecoder.h"
#include "streaming/StreamDecoder.h"

namespace
{
    SourceFactory::Matcher isKind (SourceKind kind)
    {
        return [kind] (const juce::String& location) { return SourceLocation::classify (location) == kind; };
    }

    std::unique_ptr<SourceProducer> makeDecoding (const juce::String& url, const SourceFactory::Context& context)
    {
        if (! context.ffmpeg.isAvailable())
            return nullptr;

        std::unique_ptr<Decoder> decoder;
        const auto kind = SourceLocation::classify (url);
        if (kind == SourceKind::Manifest)
            decoder = std::make_unique<DashStreamDecoder> (context.ffmpeg);
        else if (kind == SourceKind::Playlist)
            decoder = std::make_unique<HlsStreamDecoder> (context.ffmpeg);
        else
            decoder = std::make_unique<StreamDecoder> (context.ffmpeg);
        return std::make_unique<DecoderProducer> (std::move (decoder), context.analyzer, context.clock, url);
    }
}

SourceFactory::SourceFactory()
{
    entries = {
        { SourceType::Device, [] (const juce::String&) { return true; },
          [] (const juce::String& deviceName, const Context& context) -> std::unique_ptr<SourceProducer>
          {
              return std::make_unique<DeviceProducer> (context.analyzer, deviceName);
          } },
        { SourceType::Stream, isKind (SourceKind::VideoPage), [] (const juce::String& location, const Context& context) -> std::unique_ptr<SourceProducer>
          {
              if (! context.ffmpeg.isAvailable())
                  return nullptr;
              // The resolved address is decoded as whatever it turns out to be.
              return std::make_unique<PageProducer> (location,
                                                     [context] (const juce::String& mediaUrl) { return makeDecoding (mediaUrl, context); },
                                                     context.onChanged);
          } },
        // Manifests, streams and local media files: the decoder is chosen by the address.
        { SourceType::Stream, [] (const juce::String&) { return true; }, makeDecoding },
    };
}

void SourceFactory::add (SourceType type, Matcher matches, Maker make)
{
    entries.insert (entries.begin(), Entry { type, std::move (matches), std::move (make) });
}

std::unique_ptr<SourceProducer> SourceFactory::make (SourceType type, const juce::String& location, const Context& context) const
{
    for (const auto& entry : entries)
        if (entry.type == type && entry.matches (location))
            return entry.make (location, context);
    return nullptr;
}
