#include "SourceArguments.h"

#include "SourceNaming.h"
#include "sources/SourceRegistry.h"

namespace SourceArguments
{
    namespace
    {
        juce::String streamLocation (const CommandLine::SourceArgument& source)
        {
            if (source.kind != SourceKind::MediaFile)
                return source.location;

            // A decoder opens it later on another thread, and the working directory is the
            // caller's business: anchor the path now.
            return juce::File::getCurrentWorkingDirectory().getChildFile (source.location).getFullPathName();
        }
    }

    int add (SourceRegistry& registry, const CommandLine::SourceArgument& source)
    {
        if (source.kind == SourceKind::Device)
            return registry.addDeviceSource (source.location);

        return registry.addStreamSource (streamLocation (source));
    }

    std::vector<CommandLine::SourceArgument> addAll (SourceRegistry& registry,
                                                     const std::vector<CommandLine::SourceArgument>& sources)
    {
        std::vector<CommandLine::SourceArgument> failed;
        for (const auto& source : sources)
            if (add (registry, source) < 0)
                failed.push_back (source);

        return failed;
    }

    std::function<std::vector<std::optional<LoudnessTarget>> (SourceRegistry&)> makeAdder (std::vector<CommandLine::SourceArgument> sources)
    {
        return [sources = std::move (sources)] (SourceRegistry& registry)
        {
            std::vector<std::optional<LoudnessTarget>> targets;
            for (const auto& source : sources)
                if (add (registry, source) >= 0)
                    targets.push_back (source.target);
            return targets;
        };
    }

    juce::String publishedName (const SourceRegistry& registry, int index, const CommandLine::SourceArgument& source)
    {
        const auto isDevice = source.kind == SourceKind::Device;
        auto location = source.location;

        // The default input is published as the device it opened.
        if (isDevice && location.isEmpty())
            if (const auto* opened = registry.getSource (index))
                location = opened->getName();

        return SourceNaming::publishedName (source.name, isDevice, location);
    }
}
