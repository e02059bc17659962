#include "app/monitor/SourcesFile.h"

#include <gtest/gtest.h>

using Kind = SourceKind;

TEST (SourcesFile, WordsAreSplitAsTheShellSplitsThemWithoutExpanding)
{
    struct Case { const char* line; std::vector<const char*> words; };
    const Case cases[] {
        { "a b\t c",                                  { "a", "b", "c" } },
        { "--name \"Studio A\" device:",              { "--name", "Studio A", "device:" } },
        { "--name 'It''s' x",                         { "--name", "Its", "x" } },
        { "\"a \\\"q\\\" \\\\ \\$HOME \\n\"",         { "a \"q\" \\ $HOME \\n" } },
        { "'$HOME ~ * `id`'",                         { "$HOME ~ * `id`" } },
        { "$HOME ~ *",                                { "$HOME", "~", "*" } },
        { "a\\ b c\\#d",                              { "a b", "c#d" } },
        { "url#fragment # a comment",                 { "url#fragment" } },
        { "   # only a comment",                      {} },
        { "\"\" x",                                   { "", "x" } },
        { "ab\"cd ef\"gh",                            { "abcd efgh" } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.line);
        juce::StringArray words;
        juce::String error;
        ASSERT_TRUE (SourcesFile::splitWords (juce::String::fromUTF8 (c.line), words, error)) << error;
        ASSERT_EQ (words.size(), (int) c.words.size());
        for (int i = 0; i < words.size(); ++i)
            EXPECT_EQ (words[i], juce::String::fromUTF8 (c.words[(size_t) i]));
    }
}

TEST (SourcesFile, LinesBecomeSourcesWithTheirNames)
{
    const auto result = SourcesFile::parse (juce::String::fromUTF8 ("\xef\xbb\xbf# studio feeds\r\n"
                                            "--name \"Main out\" https://cdn.example/live/main.m3u8?token=a#b\r\n"
                                            "\n"
                                            "   device:hw:1   # the desk\n"
                                            "--name=Backup -- -odd.wav\n"
                                            "'/srv/media/with space.mp4'\n"));
    ASSERT_TRUE (result.succeeded()) << result.error;

    const std::vector<std::tuple<Kind, const char*, const char*, int>> expected {
        { Kind::Playlist,  "https://cdn.example/live/main.m3u8?token=a#b", "Main out", 2 },
        { Kind::Device,    "hw:1",                                        "",         4 },
        { Kind::MediaFile, "-odd.wav",                                    "Backup",   5 },
        { Kind::MediaFile, "/srv/media/with space.mp4",                   "",         6 },
    };
    ASSERT_EQ (result.entries.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
    {
        SCOPED_TRACE (i);
        const auto& [kind, location, name, line] = expected[i];
        EXPECT_EQ (result.entries[i].source.kind, kind);
        EXPECT_EQ (result.entries[i].source.location, juce::String (location));
        EXPECT_EQ (result.entries[i].source.name, juce::String (name));
        EXPECT_EQ (result.entries[i].line, line);
    }
}

TEST (SourcesFile, BadFilesAreRefusedWithTheLineAndNothingElse)
{
    struct Case { const char* text; const char* error; };
    const Case cases[] {
        { "a.wav\n--name \"open b.wav\n",                 "line 2: a \" is not closed" },
        { "'a.wav\n",                                     "line 1: a ' is not closed" },
        { "a.wav \\",                                     "line 1: the line ends in a backslash" },
        { "a.wav b.wav\n",                                "line 1: more than one SOURCE ('b.wav'); quote a SOURCE that holds blanks" },
        { "\n--name X\n",                                 "line 2: --name 'X' is not followed by a SOURCE" },
        { "--name\n",                                     "line 1: --name needs a NAME" },
        { "--name ' ' a.wav\n",                           "line 1: --name needs a NAME" },
        { "--name A --name B a.wav\n",                    "line 1: --name given twice" },
        { "a.wav --name A\n",                             "line 1: --name must come before the SOURCE" },
        { "--listen :9 a.wav\n",                          "line 1: unknown option '--listen'" },
        { "-- ''\n",                                      "line 1: empty SOURCE" },
        { "--name A a.wav\n#\n--name A b.wav\n",          "line 3: the name 'A' is already on line 1" },
        { "x.m3u8\n--name A x.m3u8\nx.m3u8\n",            "line 3: the same SOURCE as line 1; give one of them a --name" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.text);
        const auto result = SourcesFile::parse (c.text);
        EXPECT_FALSE (result.succeeded());
        EXPECT_EQ (result.error, juce::String (c.error));
        EXPECT_TRUE (result.entries.empty());
    }
}

TEST (SourcesFile, ReadNamesTheFileAnchorsRelativePathsAndRefusesWhatIsNotText)
{
    const juce::TemporaryFile dir;
    ASSERT_TRUE (dir.getFile().createDirectory());
    const auto file = dir.getFile().getChildFile ("studio.sources");

    ASSERT_TRUE (file.replaceWithText ("clips/a.wav\n/abs/b.wav\ndevice:x\n"));
    auto result = SourcesFile::read (file);
    ASSERT_TRUE (result.succeeded()) << result.error;
    EXPECT_EQ (result.entries[0].source.location, dir.getFile().getChildFile ("clips/a.wav").getFullPathName());
    EXPECT_EQ (result.entries[1].source.location, "/abs/b.wav");
    EXPECT_EQ (result.entries[2].source.location, "x");

    ASSERT_TRUE (file.replaceWithText ("a.wav\n\"b.wav\n"));
    EXPECT_EQ (SourcesFile::read (file).error, file.getFullPathName() + ": line 2: a \" is not closed");

    const char notUtf8[] = "a\xff.wav\n";
    ASSERT_TRUE (file.replaceWithData (notUtf8, sizeof (notUtf8) - 1));
    EXPECT_EQ (SourcesFile::read (file).error, file.getFullPathName() + ": not UTF-8 text");

    EXPECT_EQ (SourcesFile::read (dir.getFile().getChildFile ("missing")).error,
               dir.getFile().getChildFile ("missing").getFullPathName() + ": no such file");

    dir.getFile().deleteRecursively();
}

// A line's --target is its own, and a line with another target is still the same source.
TEST (SourcesFile, TargetsArePerLine)
{
    const auto result = SourcesFile::parse ("--target ebu-r128 --name A a.m3u8\n"
                                            "b.m3u8\n"
                                            "--name C --target=-18:2 c.m3u8\n");
    ASSERT_TRUE (result.succeeded()) << result.error;
    ASSERT_EQ (result.entries.size(), 3u);
    EXPECT_EQ (result.entries[0].source.target, LoudnessTargets::findPreset ("ebu-r128"));
    EXPECT_FALSE (result.entries[1].source.target.has_value());
    EXPECT_EQ (result.entries[2].source.target, (LoudnessTarget { "-18:2", -18.0, 2.0, -1.0 }));

    auto retargeted = result.entries[0];
    retargeted.source.target.reset();
    EXPECT_TRUE (retargeted.isSameSourceAs (result.entries[0]));

    const std::pair<const char*, const char*> bad[] {
        { "--target loud a.wav\n",                  "line 1: bad target 'loud'" },
        { "--target ebu-r128 --target none a.wav\n", "line 1: --target given twice" },
        { "a.wav --target ebu-r128\n",               "line 1: --target must come before the SOURCE" },
        { "a.wav\n--target\n",                       "line 2: --target needs a TARGET" },
        { "--target ebu-r128\n",                     "line 1: no SOURCE on the line" },
    };
    for (const auto& [text, error] : bad)
    {
        const auto refused = SourcesFile::parse (text);
        EXPECT_TRUE (refused.error.startsWith (error)) << refused.error;
    }
}
