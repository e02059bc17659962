/*
 * Checks the resolver partly by direct calls and partly through a small probe program in a child
 * process. URL recognition and the argument list are tested by calling the resolver here; finding
 * and running yt-dlp is tested through ResolverSandbox, which copies the probe into a folder of
 * its own. A test first writes a shell script named yt-dlp beside the probe or in a search folder,
 * then runs the probe and compares the KEY=value lines it prints. Each run is a new process, so
 * nothing held in memory carries over to the next.
 */
#include "streaming/YouTubeResolver.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

using halvarin::test::TempDir;

TEST (YouTubeResolverTest, RecognisesPageUrls)
{
    const std::pair<const char*, bool> cases[] = {
        { "https://www.youtube.com/watch?v=abc", true },
        { "youtube.com/watch?v=abc", true },
        { "https://youtu.be/abc", true },
        { "https://www.youtube.com/live/abc", true },
        { "https://youtube.com/shorts/abc", true },
        { "https://www.youtube.com/embed/abc", true },
        { "https://m.youtube.com/", true },
        { "https://music.youtube.com/playlist?list=x", true },
        { "  HTTPS://WWW.YOUTUBE.COM/WATCH?V=ABC  ", true },
        { "https://example.com/r?next=youtu.be/abc", true },       // inside a query string
        { "https://www.youtube.com/", false },                      // the home page
        { "https://www.youtube.com/channel/xyz", false },
        { "https://youtu.be", false },
        { "https://example.com/stream.m3u8", false },
        { "", false },
    };
    for (const auto& [url, expected] : cases)
        EXPECT_EQ (YouTubeResolver::isYouTubeUrl (url), expected) << url;
}

namespace
{
    /** A copy of the probe program in a folder of its own, with an optional stand-in yt-dlp. */
    class ResolverSandbox
    {
    public:
        // The resolver looks in the folder of the running program, so the probe must be copied,
        // not started where it was built. The check is an EXPECT because gtest's ASSERT macros
        // cannot be used in a constructor.
        ResolverSandbox()
        {
            const juce::File original (HALVARIN_RESOLVER_PROBE);
            probe = dir / "probe";
            EXPECT_TRUE (original.copyFileTo (probe));
            probe.setExecutePermission (true);
        }

        // Overwrites an earlier script in the same folder, so a loop can reuse one folder. A
        // failed ASSERT leaves this helper but not the test that called it.
        void placeStandIn (const juce::String& script, const juce::File& folder)
        {
            const auto file = folder.getChildFile ("yt-dlp");
            // JUCE writes CRLF unless told otherwise, and a carriage return after /bin/sh would
            // become part of the interpreter's name, so the script would not start.
            ASSERT_TRUE (file.replaceWithText ("#!/bin/sh\n" + script + "\n", false, false, "\n"));
            ASSERT_TRUE (file.setExecutePermission (true));
        }

        void placeBeside (const juce::String& script)  { placeStandIn (script, dir.getFile()); }

        /** Runs the probe with only searchPath on PATH; returns its KEY=value lines. */
        juce::StringPairArray run (const juce::StringArray& arguments, const juce::String& searchPath = "/nonexistent")
        {
            // env -i empties the environment, which keeps a yt-dlp installed on the machine out of
            // reach. Scripts can therefore use shell built-ins or absolute paths such as
            // /usr/bin/touch, but not plain command names.
            juce::StringArray command { "/usr/bin/env", "-i", "PATH=" + searchPath, probe.getFullPathName() };
            command.addArray (arguments);
            juce::String output;
            // Exit code 0 is right even for a failed resolve: the probe reports that in its ERROR
            // line and returns 2 for bad arguments.
            EXPECT_EQ (halvarin::test::run (command, 60000, &output), 0) << output;

            juce::StringPairArray values;
            for (const auto& line : juce::StringArray::fromLines (output))
                if (line.contains ("="))
                    values.set (line.upToFirstOccurrenceOf ("=", false, false), line.fromFirstOccurrenceOf ("=", false, false));
            return values;
        }

        juce::StringPairArray resolve (const juce::String& url, const juce::String& searchPath = "/nonexistent")
        {
            return run ({ "resolve", url }, searchPath);
        }

        TempDir dir { "halvarin_resolver" };
        juce::File probe;
    };
}

// With nothing beside the probe and a search path that does not exist, the three probe modes must
// agree.
TEST (YouTubeResolverTest, NotFoundAnywhere)
{
    ResolverSandbox box;
    EXPECT_EQ (box.run ({ "path" })["PATH"], "");
    EXPECT_EQ (box.run ({ "available" })["AVAILABLE"], "0");

    const auto result = box.resolve ("https://youtu.be/abc");
    EXPECT_EQ (result["URL"], "");
    EXPECT_EQ (result["ERROR"], "yt-dlp not found. Install yt-dlp and add it to PATH, or place yt-dlp in the application folder.");
}

TEST (YouTubeResolverTest, FindsItBesideTheProgramBeforeTheSearchPath)
{
    ResolverSandbox box;
    TempDir searchDir ("halvarin_resolver_path");
    const auto marker = searchDir / "search-path-probe-ran";
    // The marker file records that this candidate was executed, and the printed version lets it
    // pass as a working yt-dlp.
    box.placeStandIn ("/usr/bin/touch '" + marker.getFullPathName() + "'; echo 2024.01.01", searchDir.getFile());

    // A hit on the search path is reported by its bare name, one beside the program by its full
    // path.
    EXPECT_EQ (box.run ({ "path" }, searchDir.getFile().getFullPathName())["PATH"], "yt-dlp");
    EXPECT_TRUE (marker.existsAsFile());
    // Without this the last check would find the marker left by the first run.
    ASSERT_TRUE (marker.deleteFile());

    box.placeBeside ("echo https://media.example/beside.m4a");
    EXPECT_EQ (box.run ({ "path" }, searchDir.getFile().getFullPathName())["PATH"], (box.dir / "yt-dlp").getFullPathName());
    EXPECT_EQ (box.resolve ("https://youtu.be/abc", searchDir.getFile().getFullPathName())["URL"],
               "https://media.example/beside.m4a");
    EXPECT_FALSE (marker.existsAsFile());
}

// Being present and executable is not enough: the first script succeeds but prints nothing, the
// second writes to stderr and exits with 3.
TEST (YouTubeResolverTest, SearchPathCandidateMustAnswerItsVersion)
{
    ResolverSandbox box;
    TempDir searchDir ("halvarin_resolver_path");
    for (const auto* script : { "exit 0", "echo broken >&2; exit 3" })
    {
        SCOPED_TRACE (script);
        box.placeStandIn (script, searchDir.getFile());
        EXPECT_EQ (box.run ({ "path" }, searchDir.getFile().getFullPathName())["PATH"], "");
    }
}

// What a stand-in yt-dlp prints and returns, and the result or error text it leads to.
TEST (YouTubeResolverTest, ResultsAndErrorTexts)
{
    // Longer than the 200 characters that the error text quotes, so the cut shows.
    const juce::String longLine = juce::String::repeatedString ("x", 300);
    // The probe presets error to "<untouched>", so that value in a row means a successful resolve
    // left the caller's string alone.
    struct Case { juce::String script; juce::String url; juce::String error; };
    const Case cases[] = {
        { "echo '[youtube] abc: Downloading webpage' >&2\necho '  https://media.example/a.m4a?sig=1  '",
          "https://media.example/a.m4a?sig=1", "<untouched>" },
        { "echo notice\necho http://media.example/plain\necho https://media.example/second", "http://media.example/plain", "<untouched>" },
        { "exit 0", "", "yt-dlp failed (exit=0)" },
        { "echo 'ERROR: Video unavailable' >&2\nexit 1", "", "yt-dlp failed (exit=1): ERROR: Video unavailable" },
        { "echo 'HTTPS://upper.example/x'\necho 'ftp://media.example/x'", "",
          "yt-dlp returned unexpected output: HTTPS://upper.example/x\nftp://media.example/x" },
        { "echo " + longLine, "", "yt-dlp returned unexpected output: " + longLine.substring (0, 200) },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.script);
        ResolverSandbox box;
        box.placeBeside (c.script);
        const auto result = box.resolve ("https://www.youtube.com/watch?v=abc");
        EXPECT_EQ (result["URL"], c.url);
        // run() drops the second line of this message because it has no "=", so just the first
        // line can be compared.
        if (c.error.contains ("\n"))
            EXPECT_EQ (result["ERROR"], c.error.upToFirstOccurrenceOf ("\n", false, false));
        else
            EXPECT_EQ (result["ERROR"], c.error);
    }
}

// Whatever the URL holds, yt-dlp receives the fixed options, "--", then the URL as one argument.
TEST (YouTubeResolverTest, UrlArrivesAsOneArgumentAfterTheEndOfOptions)
{
    const juce::String urls[] = {
        "https://www.youtube.com/watch?v=a b c",
        "--exec=touch /tmp/pwned https://youtu.be/x",
        "-o /tmp/x https://youtu.be/\"quoted\" 'single'",
        "https://youtu.be/x; echo injected",
    };
    for (const auto& url : urls)
    {
        SCOPED_TRACE (url);
        ResolverSandbox box;
        const auto argsFile = box.dir / "args.txt";
        // Brackets and one line per argument make a split argument or a lost space visible. The
        // redirection truncates the file on each run, so it holds the last call's arguments.
        box.placeBeside ("for a in \"$@\"; do printf '%s\\n' \"[$a]\"; done > '" + argsFile.getFullPathName()
                         + "'\necho https://media.example/ok");
        EXPECT_EQ (box.resolve (url)["URL"], "https://media.example/ok");

        juce::StringArray received;
        received.addLines (argsFile.loadFileAsString().trimEnd());
        juce::StringArray expected { "[-f]", "[worstaudio/worst]", "[-g]", "[--no-warnings]", "[--no-playlist]", "[--]" };
        expected.add ("[" + url + "]");
        EXPECT_EQ (received, expected);
    }
    // The program path keeps its space as one element, and "-x" lands behind "--" unchanged.
    EXPECT_EQ (YouTubeResolver::buildArguments ("/a b/yt-dlp", "-x"),
               juce::StringArray ({ "/a b/yt-dlp", "-f", "worstaudio/worst", "-g", "--no-warnings", "--no-playlist", "--", "-x" }));
}

// A yt-dlp that never finishes is killed after 30 s.
TEST (YouTubeResolverTest, HangIsKilledAfterTheTimeOut)
{
    ResolverSandbox box;
    // exec replaces the shell, so the process to kill is the sleep itself and no child is left
    // holding the output pipe.
    box.placeBeside ("exec /usr/bin/sleep 120");
    const auto start = juce::Time::getMillisecondCounter();
    const auto result = box.resolve ("https://youtu.be/abc");
    const auto elapsed = juce::Time::getMillisecondCounter() - start;
    EXPECT_EQ (result["URL"], "");
    EXPECT_EQ (result["ERROR"], "yt-dlp timed out (30s)");
    // The lower bound shows the full limit was waited out. The 15 s of slack for starting and
    // killing still ends well before the sleep's 120 s.
    EXPECT_GE (elapsed, (uint32_t) YouTubeResolver::resolveTimeoutMs);
    EXPECT_LT (elapsed, (uint32_t) YouTubeResolver::resolveTimeoutMs + 15000);
}
