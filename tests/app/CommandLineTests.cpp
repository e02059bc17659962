#include "app/monitor/CommandLine.h"

#include <gtest/gtest.h>

#include <ostream>

using Kind = SourceKind;
using Action = CommandLine::Result::Action;

namespace
{
    CommandLine::Result parse (const juce::String& line)
    {
        return CommandLine::parse (juce::StringArray::fromTokens (line, " ", "\""));
    }
}

TEST (CommandLine, SourcesAreClassifiedAndNumberedInOrder)
{
    const auto result = CommandLine::parse (juce::StringArray {
        "--headless",
        "https://cdn.example/live/master.m3u8?token=a=b&x=1",
        "--name", "Studio A = main",
        "device:",
        "device:Halvarin Eight",
        "https://www.youtube.com/watch?v=abc",
        "recordings/show.wav",
        "--name=Backup",
        "/srv/media/backup.mp4",
        "file:///srv/media/x.mp3",
        "--",
        "-odd name.wav" });

    ASSERT_EQ (result.action, Action::Run) << result.error;
    EXPECT_TRUE (result.options.headless);

    const std::vector<CommandLine::SourceArgument> expected {
        { Kind::Playlist,  "https://cdn.example/live/master.m3u8?token=a=b&x=1", "" },
        { Kind::Device,    "",                                                "Studio A = main" },
        { Kind::Device,    "Halvarin Eight",                                  "" },
        { Kind::VideoPage, "https://www.youtube.com/watch?v=abc",             "" },
        { Kind::MediaFile, "recordings/show.wav",                             "" },
        { Kind::MediaFile, "/srv/media/backup.mp4",                           "Backup" },
        { Kind::Stream,    "file:///srv/media/x.mp3",                         "" },
        { Kind::MediaFile, "-odd name.wav",                                   "" },
    };
    ASSERT_EQ (result.options.sources.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
    {
        SCOPED_TRACE (i);
        EXPECT_EQ (result.options.sources[i].kind, expected[i].kind);
        EXPECT_EQ (result.options.sources[i].location, expected[i].location);
        EXPECT_EQ (result.options.sources[i].name, expected[i].name);
    }
}

TEST (CommandLine, ListenAddresses)
{
    struct Case { const char* text; bool ok; const char* host; int port; bool v6; };
    const Case cases[] {
        { "127.0.0.1:9100",          true,  "127.0.0.1",         9100,  false },
        { "0.0.0.0:1",               true,  "0.0.0.0",           1,     false },
        { ":65535",                  true,  "0.0.0.0",           65535, false },
        { "localhost:9100",          true,  "localhost",         9100,  false },
        { "monitor-3.example.org:80", true, "monitor-3.example.org", 80, false },
        { "[::1]:9100",              true,  "::1",               9100,  true },
        { "[::]:9100",               true,  "::",                9100,  true },
        { "[fe80::1%eth0]:9100",     true,  "fe80::1%eth0",      9100,  true },
        { "[::ffff:10.0.0.1]:9100",  true,  "::ffff:10.0.0.1",   9100,  true },
        { "::1:9100",                false }, // IPv6 without brackets
        { "[::1]9100",               false },
        { "[::1:9100",               false },
        { "[]:9100",                 false },
        { "[fe80::1%]:9100",         false },
        { "127.0.0.1",               false },
        { "127.0.0.1:",              false },
        { "127.0.0.1:0",             false },
        { "127.0.0.1:65536",         false },
        { "127.0.0.1:99999999999",   false },
        { "127.0.0.1:-1",            false },
        { "127.0.0.1:80a",           false },
        { "256.0.0.1:9100",          false },
        { "1.2.3:9100",              false },
        { "bad_host:9100",           false },
        { "-lead.example:9100",      false },
        { "a..b:9100",               false },
        { "",                        false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.text);
        juce::String error;
        const auto address = CommandLine::parseListenAddress (c.text, error);
        ASSERT_EQ (address.has_value(), c.ok) << error;

        if (c.ok)
            EXPECT_EQ (*address, (CommandLine::ListenAddress { c.host, c.port, c.v6 }));
        else
            EXPECT_TRUE (error.isNotEmpty());
    }
}

TEST (CommandLine, OptionsAndTheirValues)
{
    const auto spaced = parse ("--headless --listen 127.0.0.1:9201 --log /var/log/halvarin/a.jsonl x.wav");
    ASSERT_EQ (spaced.action, Action::Run) << spaced.error;
    EXPECT_EQ (spaced.options.listen, (CommandLine::ListenAddress { "127.0.0.1", 9201, false }));
    EXPECT_EQ (spaced.options.logFile, "/var/log/halvarin/a.jsonl");
    EXPECT_FALSE (spaced.options.enableReset);

    const auto joined = parse ("x.wav --log=- --listen=[::1]:9201 --headless");
    ASSERT_EQ (joined.action, Action::Run) << joined.error;
    EXPECT_EQ (joined.options.listen, (CommandLine::ListenAddress { "::1", 9201, true }));
    EXPECT_EQ (joined.options.logFile, "-");

    const auto resets = parse ("--headless --enable-reset --listen :9201 x.wav");
    ASSERT_EQ (resets.action, Action::Run) << resets.error;
    EXPECT_TRUE (resets.options.enableReset);
    EXPECT_TRUE (resets.options.webConfigFile.isEmpty());

    for (const auto* line : { "--headless --listen :9201 --web-config web.yml x.wav", "--headless --web-config=web.yml --listen :9201 x.wav" })
    {
        const auto secured = parse (line);
        ASSERT_EQ (secured.action, Action::Run) << secured.error;
        EXPECT_EQ (secured.options.webConfigFile, "web.yml") << line;
        EXPECT_EQ (secured.options.sources.size(), 1u) << line;
    }

    const auto window = parse ("device: https://a.example/x.m3u8");
    ASSERT_EQ (window.action, Action::Run) << window.error;
    EXPECT_FALSE (window.options.headless);
    EXPECT_EQ (window.options.sources.size(), 2u);

    const auto bare = CommandLine::parse (juce::StringArray());
    EXPECT_EQ (bare.action, Action::Run);
    EXPECT_TRUE (bare.options.sources.empty());

    const char* argv[] { "Halvarin", "--headless", "--name", "Caf\xc3\xa9", "device:" };
    const auto fromMain = CommandLine::parse (5, argv);
    ASSERT_EQ (fromMain.action, Action::Run);
    ASSERT_EQ (fromMain.options.sources.size(), 1u);
    EXPECT_EQ (fromMain.options.sources[0].name, juce::String (juce::CharPointer_UTF8 ("Caf\xc3\xa9")));

    // Bytes that are not UTF-8 (a Latin-1 name, a cut sequence, overlong or surrogate forms that
    // JUCE's own check lets through) are refused, not misread.
    for (const auto* bad : { "Caf\xe9.wav", "x\xc3", "\xff\xfe", "[\xc0\xa0]:80", "\xed\xa0\x80" })
    {
        const char* badArgv[] { "Halvarin", "--headless", bad };
        const auto refused = CommandLine::parse (3, badArgv);
        EXPECT_EQ (refused.action, Action::Fail);
        EXPECT_TRUE (refused.error.contains ("argument 2 is not valid UTF-8")) << refused.error;
    }
}

TEST (CommandLine, HelpWinsAndExitsZero)
{
    for (const auto* line : { "--help", "-h", "--headless --help", "x.wav -h" })
    {
        SCOPED_TRACE (line);
        const auto result = parse (line);
        EXPECT_EQ (result.action, Action::ShowHelp);
        EXPECT_EQ (result.getExitCode(), 0);
    }

    const auto usage = CommandLine::getUsage();
    EXPECT_TRUE (usage.startsWith ("Usage: Halvarin"));
    for (const auto* word : { "--headless", "--listen HOST:PORT", "--enable-reset", "--web-config FILE", "--log FILE", "--name NAME", "device:NAME", "SIGHUP" })
        EXPECT_TRUE (usage.contains (word)) << word;
}

TEST (CommandLine, BadArgumentsFailWithExitTwoAndSayWhy)
{
    struct Case { juce::StringArray arguments; const char* errorContains; };
    const Case cases[] {
        { { "--headless" },                                   "at least one SOURCE" },
        { { "--headless", "--listen", "127.0.0.1:9100" },     "at least one SOURCE" },
        { { "--headless", "x.wav", "--listen" },              "--listen needs" },
        { { "--headless", "x.wav", "--listen", "nowhere" },   "HOST:PORT" },
        { { "--headless", "x.wav", "--listen=127.0.0.1:0" },  "1 to 65535" },
        { { "--headless", "x.wav", "--log" },                 "--log needs" },
        { { "--headless", "x.wav", "--log=" },                "--log needs" },
        { { "--headless", "x.wav", "--name", "A" },           "not followed by a SOURCE" },
        { { "--headless", "--name", "A", "--name", "B", "x.wav" }, "twice" },
        { { "--headless", "--name", "", "x.wav" },            "--name needs" },
        { { "--headless", "--name" },                         "--name needs" },
        { { "--headless", "--verbose", "x.wav" },             "unknown option '--verbose'" },
        { { "--headless", "-", "x.wav" },                     "unknown option '-'" },
        { { "--headless", "--listenx=1", "x.wav" },           "unknown option" },
        { { "--listen", "127.0.0.1:9100", "x.wav" },          "need --headless" },
        { { "--log", "a.jsonl" },                             "need --headless" },
        { { "--headless", "--enable-reset", "x.wav" },        "--enable-reset needs --listen" },
        { { "--enable-reset", "x.wav" },                      "--enable-reset needs --listen" },
        { { "--headless", "--web-config", "web.yml", "x.wav" }, "--web-config needs --listen" },
        { { "--headless", "--listen", ":9100", "x.wav", "--web-config" }, "--web-config needs a FILE" },
        { { "--headless", "--listen", ":9100", "--web-config=", "x.wav" }, "--web-config needs a FILE" },
        { { "--headless", "" },                               "empty SOURCE" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.arguments.joinIntoString (" "));
        const auto result = CommandLine::parse (c.arguments);
        EXPECT_EQ (result.action, Action::Fail);
        EXPECT_EQ (result.getExitCode(), 2);
        EXPECT_TRUE (result.error.contains (c.errorContains)) << result.error;
    }
}

// A --target holds for every SOURCE after it until the next one; "none" ends it.
TEST (CommandLine, TargetAppliesToTheSourcesAfterItUntilTheNext)
{
    const auto result = CommandLine::parse (juce::StringArray {
        "--headless", "a.wav",
        "--target", "ebu-r128", "b.wav", "--name", "C", "c.wav",
        "--target=-16:1:-1", "d.wav",
        "--target", "none", "e.wav" });
    ASSERT_EQ (result.action, Action::Run) << result.error;

    const std::vector<std::optional<LoudnessTarget>> expected {
        std::nullopt, LoudnessTargets::findPreset ("ebu-r128"), LoudnessTargets::findPreset ("ebu-r128"),
        LoudnessTarget { "-16:1:-1", -16.0, 1.0, -1.0 }, std::nullopt };
    ASSERT_EQ (result.options.sources.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ (result.options.sources[i].target, expected[i]) << "source " << i + 1;
}

TEST (CommandLine, BadTargetsFailWithTheReason)
{
    const std::pair<juce::StringArray, const char*> cases[] {
        { { "--headless", "--target", "loud", "x.wav" },   "bad target 'loud'" },
        { { "--headless", "--target", "-16:0", "x.wav" },  "tolerance must be above 0" },
        { { "--headless", "x.wav", "--target" },           "--target needs a TARGET" },
    };
    for (const auto& [arguments, errorContains] : cases)
    {
        const auto result = CommandLine::parse (arguments);
        EXPECT_EQ (result.action, Action::Fail) << arguments.joinIntoString (" ");
        EXPECT_TRUE (result.error.contains (errorContains)) << result.error;
    }
}

TEST (CommandLine, BreakToleranceIsLuFrom0To20)
{
    const std::pair<const char*, std::optional<double>> cases[] {
        { "1", 1.0 }, { "0.5", 0.5 }, { "0", 0.0 }, { "20", 20.0 },
        { "-1", std::nullopt }, { "20.5", std::nullopt }, { "1e1", std::nullopt }, { "nan", std::nullopt },
        { "", std::nullopt }, { ".", std::nullopt }, { "1.2.3", std::nullopt }, { "2 ", std::nullopt },
    };
    for (const auto& [text, expected] : cases)
    {
        const auto result = CommandLine::parse (juce::StringArray { "--headless", "--break-tolerance", text, "x.wav" });
        if (expected.has_value())
        {
            ASSERT_EQ (result.action, Action::Run) << text << ": " << result.error;
            EXPECT_EQ (result.options.breakToleranceLu, *expected) << text;
        }
        else
        {
            EXPECT_EQ (result.action, Action::Fail) << text;
            EXPECT_TRUE (result.error.contains ("--break-tolerance needs LU")) << result.error;
        }
    }
    EXPECT_EQ (CommandLine::parse (juce::StringArray { "--headless", "x.wav" }).options.breakToleranceLu, 1.0);
}
