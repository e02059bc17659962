#pragma once

#include "CommandLine.h"

#include <functional>
#include <vector>

class SourceRegistry;

/** Turns the command line's SOURCE arguments into registry sources, the same way for the
    window and the headless monitor. Message thread, as every registry operation.
*/
namespace SourceArguments
{
    /** Adds one source: a device source for "device:" / "device:NAME", else a stream source on
        the URL, or on the absolute path of a local media file (relative to the working
        directory). Returns the new index, or -1 when no stream can be added (FFmpeg missing). */
    int add (SourceRegistry& registry, const CommandLine::SourceArgument& source);

    /** Adds every source in order; returns the arguments that could not be added. */
    std::vector<CommandLine::SourceArgument> addAll (SourceRegistry& registry,
                                                     const std::vector<CommandLine::SourceArgument>& sources);

    /** What the window's grid calls to fill a fresh registry: adds every source and returns the
        target of each one added, in order. */
    std::function<std::vector<std::optional<LoudnessTarget>> (SourceRegistry&)> makeAdder (std::vector<CommandLine::SourceArgument> sources);

    /** The name a source is published under: the name given, else the device's name or the
        location without its secrets. */
    juce::String publishedName (const SourceRegistry& registry, int index, const CommandLine::SourceArgument& source);
}
