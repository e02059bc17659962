#include "streaming/OutsideText.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
    const std::string replacement = "\xef\xbf\xbd";

    struct Case
    {
        const char* what;
        std::string bytes;
        bool wellFormed;
        std::string text;   // what fromBytes keeps, as UTF-8
    };

    const Case cases[] = {
        { "ASCII",                         "a/b?c",                  true,  "a/b?c" },
        { "two, three and four bytes",     "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true, "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80" },
        { "highest code point",            "\xf4\x8f\xbf\xbf",       true,  "\xf4\x8f\xbf\xbf" },
        { "overlong NUL",                  std::string ("x\xc0\x80y", 4), false, "x" + replacement + replacement + "y" },
        { "overlong space",                "\xc0\xa0",               false, replacement + replacement },
        { "overlong three bytes",          "\xe0\x80\xaf",           false, replacement + replacement + replacement },
        { "overlong four bytes",           "\xf0\x80\x80\xaf",       false, replacement + replacement + replacement + replacement },
        { "surrogate",                     "\xed\xa0\x80",           false, replacement + replacement + replacement },
        { "past U+10FFFF",                 "\xf4\x90\x80\x80",       false, replacement + replacement + replacement + replacement },
        { "cut sequence",                  "ab\xe2\x82",             false, "ab" + replacement + replacement },
        { "lone continuation",             "\x80z",                  false, replacement + "z" },
        { "Latin-1",                       "Caf\xe9",                false, "Caf" + replacement },
        { "stops at NUL",                  std::string ("ab\0cd", 5), true, "ab" },
    };
}

// JUCE's strings write past their buffer when ill-formed bytes reach them and the text is later
// cut: every case is cut at every position here, which the address-sanitised build checks.
TEST (OutsideText, OnlyWellFormedUtf8PassesAndEverythingElseIsReplaced)
{
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        EXPECT_EQ (OutsideText::isUtf8 (c.bytes.data(), c.bytes.size()), c.wellFormed);

        const auto text = OutsideText::fromBytes (c.bytes.data(), c.bytes.size());
        EXPECT_EQ (text.toStdString(), c.text);

        for (int i = 0; i <= text.length(); ++i)
            EXPECT_EQ (text.substring (0, i) + text.substring (i), text);
    }
}

TEST (OutsideText, ALeadingByteOrderMarkIsSkipped)
{
    const std::string bytes = "\xef\xbb\xbf<MPD/>";
    EXPECT_EQ (OutsideText::fromBytes (bytes.data(), bytes.size()), "<MPD/>");
    EXPECT_TRUE (OutsideText::fromBytes (nullptr, 0).isEmpty());
}

TEST (OutsideText, ABriefIsTheLastLineThatSaysSomethingCutTo200Characters)
{
    const auto ellipsis = juce::String::charToString ((juce::juce_wchar) 0x2026);
    const auto longLine = juce::String::repeatedString ("y", 300);
    struct Case { juce::String text; juce::String brief; };
    const Case cases[] = {
        { "", "" },
        { "  one line  ", "one line" },
        { "first\r\nERROR: last\n\n  \t\n", "ERROR: last" },
        { longLine, longLine.substring (0, 199) + ellipsis },
        { "short\n" + longLine.substring (0, 200), longLine.substring (0, 200) },
        // Cut by characters, never inside one.
        { juce::String::repeatedString (juce::String::charToString ((juce::juce_wchar) 0x00e9), 250),
          juce::String::repeatedString (juce::String::charToString ((juce::juce_wchar) 0x00e9), 199) + ellipsis },
    };
    for (const auto& c : cases)
    {
        const auto brief = OutsideText::brief (c.text);
        EXPECT_EQ (brief, c.brief) << c.text.substring (0, 40);
        EXPECT_LE (brief.length(), OutsideText::maxBriefCharacters);
    }
}
