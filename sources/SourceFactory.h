#pragma once

#include "sources/SourceLocation.h"
#include "sources/SourceProducer.h"

#include <functional>
#include <memory>
#include <vector>

class LoudnessAnalyzer;
class MeteringClock;
namespace FFmpegLoader { class Libraries; }

/** Builds the producer for a location: one line per kind of source.

    The registry holds one and asks it for every producer it sets up; a registry may be given
    a factory with kinds of its own (tried before the built-in ones).
*/
class SourceFactory
{
public:
    /** What a producer may need from the registry that sets it up. */
    struct Context
    {
        FFmpegLoader::Libraries& ffmpeg;
        LoudnessAnalyzer& analyzer;
        /** Drains the rings of the producers that decode into one. */
        MeteringClock& clock;
        /** Tells the registry, on the message thread, that the producer's name changed on its own. */
        std::function<void()> onChanged;
    };

    using Maker = std::function<std::unique_ptr<SourceProducer> (const juce::String& location, const Context& context)>;
    using Matcher = std::function<bool (const juce::String& location)>;

    /** The built-in kinds: devices, video pages, DASH manifests, streams and local media files. */
    SourceFactory();

    /** Adds a kind of source of that type, tried before every kind already known. */
    void add (SourceType type, Matcher matches, Maker make);

    /** The producer for a location of that type (a device's name, a stream's address); null
        when the location needs FFmpeg and it is not loaded. */
    std::unique_ptr<SourceProducer> make (SourceType type, const juce::String& location, const Context& context) const;

private:
    struct Entry
    {
        SourceType type;
        Matcher matches;
        Maker make;
    };

    std::vector<Entry> entries;
};
