#pragma once

#include "CommandLine.h"

#include <juce_core/juce_core.h>

#include <vector>

/** A sources file: one SOURCE a line, each after the options the command line takes before a
    SOURCE ("--target TARGET", "--name NAME"), as in

        # studio feeds
        --target ebu-r128 --name "Main out" https://cdn.example/live/main.m3u8
        device:hw:1

    A line's --target is its own: it does not carry on to the lines after it.

    Words are split as a POSIX shell splits them, without expanding anything: blanks separate,
    '...' is taken as it stands, "..." keeps blanks and takes \" \\ \$ \` as escapes, and a
    backslash outside quotes takes the next character as it is. A word that starts with '#'
    starts a comment. Blank lines and comments are skipped.

    A source is known by its location and its name together, not by its target: two lines that
    share both, or two lines with the same name, are refused, since a reload could not tell them
    apart; a line whose target alone changed is the same source with another target.

    Pure parsing: nothing is opened or looked up, except the file by read().
*/
namespace SourcesFile
{
    /** A file larger than this is refused, as is a line longer than maxLineChars. */
    inline constexpr juce::int64 maxFileBytes = 1024 * 1024;
    inline constexpr int maxLineChars = 16 * 1024;

    /** Whether two SOURCEs are one source: the same location and name; the target may differ. */
    inline bool isSameSource (const CommandLine::SourceArgument& a, const CommandLine::SourceArgument& b) noexcept
    {
        return a.kind == b.kind && a.location == b.location && a.name == b.name;
    }

    struct Entry
    {
        CommandLine::SourceArgument source;
        int line = 0;            // 1-based, for messages

        bool isSameSourceAs (const Entry& other) const noexcept   { return isSameSource (source, other.source); }
    };

    struct Result
    {
        std::vector<Entry> entries;
        juce::String error;      // empty when the file parsed: "line N: what was wrong"

        bool succeeded() const noexcept  { return error.isEmpty(); }
    };

    /** Parses a file's text. */
    Result parse (const juce::String& text);

    /** Reads and parses the file; errors name it ("FILE: line N: ..."). A relative media path
        is taken from the file's own directory, wherever the reader runs. */
    Result read (const juce::File& file);

    /** Splits one line into words; false with error set for an unclosed quote or a trailing
        backslash. A comment ends the words. */
    bool splitWords (const juce::String& line, juce::StringArray& words, juce::String& error);
}
