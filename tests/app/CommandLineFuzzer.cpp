// libFuzzer target: the command line and the names built from it, and the sources file, on
// arbitrary bytes. The input is split at NUL bytes into arguments, and read whole as a file.
#include "app/monitor/CommandLine.h"
#include "app/monitor/SourceNaming.h"
#include "app/monitor/SourcesFile.h"
#include "streaming/OutsideText.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace
{
    int slashesIn (const juce::String& text)
    {
        return text.length() - text.removeCharacters ("/").length();
    }
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    // As main() would receive it: NUL-terminated byte strings, UTF-8 or not.
    std::vector<std::string> pieces;
    const auto* text = reinterpret_cast<const char*> (data);
    size_t start = 0;
    for (size_t i = 0; i <= size; ++i)
    {
        if (i == size || data[i] == 0)
        {
            pieces.emplace_back (text + start, i - start);
            start = i + 1;
        }
    }

    std::vector<const char*> argv { "Halvarin" };
    juce::StringArray arguments;
    for (const auto& piece : pieces)
    {
        argv.push_back (piece.c_str());
        if (OutsideText::isUtf8 (piece.data(), piece.size()))
            arguments.add (juce::String::fromUTF8 (piece.c_str(), (int) piece.size()));
    }

    const auto result = CommandLine::parse ((int) argv.size(), argv.data());
    if (result.action == CommandLine::Result::Action::Run && result.options.headless && result.options.sources.empty()
        && result.options.sourcesFile.isEmpty())
        std::abort();
    if (result.action == CommandLine::Result::Action::Fail && result.error.isEmpty())
        std::abort();
    if (result.options.listen && (result.options.listen->port < 1 || result.options.listen->port > 65535))
        std::abort();

    if (OutsideText::isUtf8 (text, size))
    {
        const auto file = SourcesFile::parse (juce::String::fromUTF8 (text, (int) size));
        if (file.succeeded() == file.error.isNotEmpty() || (! file.succeeded() && ! file.entries.empty()))
            std::abort();

        for (size_t i = 0; i < file.entries.size(); ++i)
            for (size_t j = 0; j < i; ++j)
                if (file.entries[i].isSameSourceAs (file.entries[j])
                    || (file.entries[i].source.name.isNotEmpty() && file.entries[i].source.name == file.entries[j].source.name))
                    std::abort();
    }

    for (const auto& argument : arguments)
    {
        juce::String error;
        if (const auto address = CommandLine::parseListenAddress (argument, error))
            if (address->host.isEmpty() || address->port < 1 || address->port > 65535)
                std::abort();

        // A URL's published name keeps no fragment, user info or query (but a video id), and of
        // its path at most its last segment.
        const auto published = SourceNaming::publishedName ({}, false, argument);
        if (argument.indexOf ("://") > 0)
        {
            const auto query = published.fromFirstOccurrenceOf ("?", false, false);
            const auto path = published.upToFirstOccurrenceOf ("?", false, false).fromFirstOccurrenceOf ("/", false, false);
            if (published.containsChar ('#') || published.upToFirstOccurrenceOf ("/", false, false).containsChar ('@')
                || (published.containsChar ('?') && ! (query.startsWith ("v=") && query.substring (2).containsOnly ("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-")))
                || slashesIn (path) > 1 || (slashesIn (path) == 1 && ! path.startsWith (juce::String::charToString ((juce::juce_wchar) 0x2026) + "/")))
                std::abort();
        }
    }
    return 0;
}
