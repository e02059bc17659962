#include "SourcesFile.h"

#include "streaming/OutsideText.h"

namespace SourcesFile
{
namespace
{
    bool isBlank (juce::juce_wchar c) noexcept     { return c == ' ' || c == '\t'; }

    /** One line's words as the command line would take them before its one SOURCE. */
    bool parseLine (const juce::StringArray& words, CommandLine::SourceArgument& source, juce::String& error)
    {
        juce::String name;
        std::optional<LoudnessTarget> target;
        bool haveName = false, haveTarget = false, optionsEnded = false, haveSource = false;

        for (int i = 0; i < words.size(); ++i)
        {
            const auto& word = words[i];

            if (optionsEnded || ! word.startsWith ("-"))
            {
                if (haveSource)
                {
                    error = "more than one SOURCE ('" + word + "'); quote a SOURCE that holds blanks";
                    return false;
                }
                if (word.isEmpty())
                {
                    error = "empty SOURCE";
                    return false;
                }

                source = CommandLine::parseSource (word);
                haveSource = true;
            }
            else if (word == "--")
            {
                optionsEnded = true;
            }
            else if (word == "--target" || word.startsWith ("--target="))
            {
                if (haveTarget)
                {
                    error = "--target given twice";
                    return false;
                }
                if (haveSource)
                {
                    error = "--target must come before the SOURCE";
                    return false;
                }
                if (word == "--target" && i + 1 >= words.size())
                {
                    error = "--target needs a TARGET (a preset, LUFS[:TOLERANCE[:MAX_TP]] or none)";
                    return false;
                }

                const auto value = word == "--target" ? words[++i] : word.fromFirstOccurrenceOf ("=", false, false);
                if (! LoudnessTargets::parse (value, target, error))
                    return false;
                haveTarget = true;
            }
            else if (word == "--name" || word.startsWith ("--name="))
            {
                if (haveName)
                {
                    error = "--name given twice";
                    return false;
                }
                if (word == "--name")
                {
                    if (i + 1 >= words.size())
                    {
                        error = "--name needs a NAME";
                        return false;
                    }
                    name = words[++i];
                }
                else
                {
                    name = word.fromFirstOccurrenceOf ("=", false, false);
                }

                if (name.trim().isEmpty())
                {
                    error = "--name needs a NAME";
                    return false;
                }
                if (haveSource)
                {
                    error = "--name must come before the SOURCE";
                    return false;
                }
                haveName = true;
            }
            else
            {
                error = "unknown option '" + word + "'";
                return false;
            }
        }

        if (! haveSource)
        {
            error = haveName ? "--name '" + name + "' is not followed by a SOURCE" : juce::String ("no SOURCE on the line");
            return false;
        }

        source.name = name;
        source.target = target;
        return true;
    }
}

bool splitWords (const juce::String& line, juce::StringArray& words, juce::String& error)
{
    words.clearQuick();
    juce::String word;
    bool inWord = false;

    for (auto p = line.getCharPointer(); ! p.isEmpty();)
    {
        const auto c = p.getAndAdvance();

        if (isBlank (c))
        {
            if (inWord)
                words.add (std::exchange (word, {}));
            inWord = false;
        }
        else if (c == '#' && ! inWord)
        {
            break;
        }
        else if (c == '\\')
        {
            if (p.isEmpty())
            {
                error = "the line ends in a backslash";
                return false;
            }
            word += p.getAndAdvance();
            inWord = true;
        }
        else if (c == '\'')
        {
            for (;;)
            {
                if (p.isEmpty())
                {
                    error = "a ' is not closed";
                    return false;
                }
                const auto q = p.getAndAdvance();
                if (q == '\'')
                    break;
                word += q;
            }
            inWord = true;
        }
        else if (c == '"')
        {
            for (;;)
            {
                if (p.isEmpty())
                {
                    error = "a \" is not closed";
                    return false;
                }
                auto q = p.getAndAdvance();
                if (q == '"')
                    break;

                // Inside double quotes a backslash escapes only what the shell lets it escape.
                if (q == '\\' && ! p.isEmpty() && juce::String ("\"\\$`").containsChar (*p))
                    q = p.getAndAdvance();
                word += q;
            }
            inWord = true;
        }
        else
        {
            word += c;
            inWord = true;
        }
    }

    if (inWord)
        words.add (word);
    return true;
}

Result parse (const juce::String& text)
{
    Result result;
    auto fail = [&result] (int lineNumber, const juce::String& message)
    {
        result.entries.clear();
        result.error = "line " + juce::String (lineNumber) + ": " + message;
        return result;
    };

    const auto lines = juce::StringArray::fromLines (text);
    juce::StringArray words;

    for (int i = 0; i < lines.size(); ++i)
    {
        const auto lineNumber = i + 1;
        auto line = lines[i];
        if (i == 0 && line.startsWithChar ((juce::juce_wchar) 0xfeff))
            line = line.substring (1);

        if (line.length() > maxLineChars)
            return fail (lineNumber, "longer than " + juce::String (maxLineChars) + " characters");

        juce::String error;
        if (! splitWords (line, words, error))
            return fail (lineNumber, error);
        if (words.isEmpty())
            continue;

        Entry entry;
        entry.line = lineNumber;
        if (! parseLine (words, entry.source, error))
            return fail (lineNumber, error);

        for (const auto& earlier : result.entries)
        {
            if (entry.source.name.isNotEmpty() && entry.source.name == earlier.source.name)
                return fail (lineNumber, "the name '" + entry.source.name + "' is already on line " + juce::String (earlier.line));
            if (entry.isSameSourceAs (earlier))
                return fail (lineNumber, "the same SOURCE as line " + juce::String (earlier.line) + "; give one of them a --name");
        }

        result.entries.push_back (std::move (entry));
    }

    return result;
}

Result read (const juce::File& file)
{
    auto fail = [&file] (const juce::String& message)
    {
        Result result;
        result.error = file.getFullPathName() + ": " + message;
        return result;
    };

    if (! file.existsAsFile())
        return fail ("no such file");
    if (file.getSize() > maxFileBytes)
        return fail ("larger than " + juce::String (maxFileBytes / 1024) + " KiB");

    juce::MemoryBlock bytes;
    if (! file.loadFileAsData (bytes))
        return fail ("cannot be read");
    if (bytes.getSize() > (size_t) maxFileBytes)
        return fail ("larger than " + juce::String (maxFileBytes / 1024) + " KiB");
    if (! OutsideText::isUtf8 (static_cast<const char*> (bytes.getData()), bytes.getSize()))
        return fail ("not UTF-8 text");

    auto result = parse (juce::String::fromUTF8 (static_cast<const char*> (bytes.getData()), (int) bytes.getSize()));
    if (! result.succeeded())
        result.error = file.getFullPathName() + ": " + result.error;

    for (auto& entry : result.entries)
        if (entry.source.kind == SourceKind::MediaFile)
            entry.source.location = file.getParentDirectory().getChildFile (entry.source.location).getFullPathName();

    return result;
}
}
