#include "streaming/VideoPageResolver.h"
#include "streaming/OutsideText.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using halvarin::test::TempDir;

namespace
{
    /** Processes of a group that are still alive (zombies excluded: reaping orphans is init's part). */
    int liveProcessesInGroup (int groupId)
    {
        int count = 0;
        for (const auto& entry : juce::RangedDirectoryIterator (juce::File ("/proc"), false, "*", juce::File::findDirectories))
        {
            std::ifstream statFile (entry.getFile().getChildFile ("stat").getFullPathName().toStdString());
            std::stringstream text;
            text << statFile.rdbuf();
            // "pid (name) state ppid pgrp ...", where the name may hold spaces and parentheses.
            const auto fields = juce::StringArray::fromTokens (juce::String (text.str()).fromLastOccurrenceOf (")", false, false).trim(), " ", "");
            if (fields.size() > 2 && fields[2].getIntValue() == groupId && fields[0] != "Z" && fields[0] != "X")
                ++count;
        }
        return count;
    }

    /** A copy of the probe program in a folder of its own, with an optional stand-in yt-dlp. */
    class ResolverSandbox
    {
    public:
        ResolverSandbox()
        {
            const juce::File original (HALVARIN_RESOLVER_PROBE);
            probe = dir / "probe";
            EXPECT_TRUE (original.copyFileTo (probe));
            probe.setExecutePermission (true);
        }

        void placeStandIn (const juce::String& script, const juce::File& folder)
        {
            const auto file = folder.getChildFile ("yt-dlp");
            ASSERT_TRUE (file.replaceWithText ("#!/bin/sh\n" + script + "\n", false, false, "\n"));
            ASSERT_TRUE (file.setExecutePermission (true));
        }

        void placeBeside (const juce::String& script)  { placeStandIn (script, dir.getFile()); }

        /** A stand-in that first notes its process id, which is also its process group's. */
        void placeNotingGroup (const juce::String& script, const juce::File& folder)
        {
            placeStandIn ("echo $$ > '" + groupFile.getFullPathName() + "'\n" + script, folder);
        }

        int groupOfLastStandIn() const  { return groupFile.loadFileAsString().trim().getIntValue(); }
        const juce::File& getGroupFile() const noexcept  { return groupFile; }

        /** Waits briefly for the last stand-in's process group to have no live process; true when it has none. */
        bool groupIsGone() const
        {
            const auto group = groupOfLastStandIn();
            return group > 0 && halvarin::test::waitUntil ([group] { return liveProcessesInGroup (group) == 0; }, 2000);
        }

        /** Runs the probe with only searchPath on PATH; returns its KEY=value lines, ERROR with every
            line after it. */
        juce::StringPairArray run (const juce::StringArray& arguments, const juce::String& searchPath = "/nonexistent")
        {
            juce::StringArray command { "/usr/bin/env", "-i", "PATH=" + searchPath, probe.getFullPathName() };
            command.addArray (arguments);
            juce::String output;
            EXPECT_EQ (halvarin::test::run (command, 60000, &output), 0) << output;

            juce::StringPairArray values;
            const auto error = output.fromFirstOccurrenceOf ("\nERROR=", false, false);
            if (output.contains ("\nERROR="))
                values.set ("ERROR", error.endsWith ("\n") ? error.dropLastCharacters (1) : error);
            for (const auto& line : juce::StringArray::fromLines (output.upToFirstOccurrenceOf ("\nERROR=", false, false)))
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
        juce::File groupFile { dir / "group" };
    };

    const juce::String pageUrl ("https://www.youtube.com/watch?v=abc");
}

TEST (VideoPageResolverTest, NotFoundAnywhere)
{
    ResolverSandbox box;
    EXPECT_EQ (box.run ({ "path" })["PATH"], "");
    EXPECT_EQ (box.run ({ "available" })["AVAILABLE"], "0");

    const auto result = box.resolve ("https://youtu.be/abc");
    EXPECT_EQ (result["URL"], "");
    EXPECT_EQ (result["ERROR"], "yt-dlp not found. Install yt-dlp and add it to PATH, or place yt-dlp in the application folder.");
}

TEST (VideoPageResolverTest, FindsItBesideTheProgramBeforeTheSearchPath)
{
    ResolverSandbox box;
    TempDir searchDir ("halvarin_resolver_path");
    const auto marker = searchDir / "search-path-probe-ran";
    box.placeStandIn ("/usr/bin/touch '" + marker.getFullPathName() + "'; echo 2024.01.01", searchDir.getFile());

    EXPECT_EQ (box.run ({ "path" }, searchDir.getFile().getFullPathName())["PATH"], "yt-dlp");
    EXPECT_TRUE (marker.existsAsFile());
    ASSERT_TRUE (marker.deleteFile());

    box.placeBeside ("echo https://media.example/beside.m4a");
    EXPECT_EQ (box.run ({ "path" }, searchDir.getFile().getFullPathName())["PATH"], (box.dir / "yt-dlp").getFullPathName());
    EXPECT_EQ (box.resolve ("https://youtu.be/abc", searchDir.getFile().getFullPathName())["URL"],
               "https://media.example/beside.m4a");
    EXPECT_FALSE (marker.existsAsFile());
}

TEST (VideoPageResolverTest, SearchPathCandidateMustAnswerItsVersion)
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
TEST (VideoPageResolverTest, ResultsAndErrorTexts)
{
    const juce::String longLine = juce::String::repeatedString ("x", 300);
    struct Case { juce::String script; juce::String url; juce::String error; };
    const Case cases[] = {
        { "echo '[youtube] abc: Downloading webpage' >&2\necho '  https://media.example/a.m4a?sig=1  '",
          "https://media.example/a.m4a?sig=1", "<untouched>" },
        { "echo notice\necho http://media.example/plain\necho https://media.example/second", "http://media.example/plain", "<untouched>" },
        { "exit 0", "", "yt-dlp failed (exit=0)" },
        { "echo 'ERROR: Video unavailable' >&2\nexit 1", "", "yt-dlp failed (exit=1): ERROR: Video unavailable" },
        // An error text is the last line that says something, at most 200 characters.
        { "echo 'HTTPS://upper.example/x'\necho 'ftp://media.example/x'\necho '   '", "",
          "yt-dlp returned unexpected output: ftp://media.example/x" },
        { "echo " + longLine, "", "yt-dlp returned unexpected output: " + longLine.substring (0, 164) + juce::String::charToString (0x2026) },
        // Ended by a signal: a failure, whatever it printed before.
        { "echo https://media.example/partial\nkill -KILL $$", "", "yt-dlp failed (exit=137): https://media.example/partial" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.script);
        ResolverSandbox box;
        box.placeBeside (c.script);
        const auto result = box.resolve (pageUrl);
        EXPECT_EQ (result["URL"], c.url);
        EXPECT_EQ (result["ERROR"], c.error);
    }
}

// A yt-dlp beside the program that cannot be executed.
TEST (VideoPageResolverTest, UnstartableYtDlpIsReported)
{
    ResolverSandbox box;
    box.placeBeside ("echo https://media.example/never");
    ASSERT_TRUE ((box.dir / "yt-dlp").setExecutePermission (false));
    const auto result = box.resolve (pageUrl);
    EXPECT_EQ (result["URL"], "");
    EXPECT_EQ (result["ERROR"], "Failed to start yt-dlp process");
    EXPECT_EQ (result["CHILD_LEFT"], "0");
}

// Whatever the URL holds, yt-dlp receives the fixed options, "--", then the URL as one argument.
TEST (VideoPageResolverTest, UrlArrivesAsOneArgumentAfterTheEndOfOptions)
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
        box.placeBeside ("for a in \"$@\"; do printf '%s\\n' \"[$a]\"; done > '" + argsFile.getFullPathName()
                         + "'\necho https://media.example/ok");
        EXPECT_EQ (box.resolve (url)["URL"], "https://media.example/ok");

        juce::StringArray received;
        received.addLines (argsFile.loadFileAsString().trimEnd());
        juce::StringArray expected { "[-f]", "[worstaudio/worst]", "[-g]", "[--no-warnings]", "[--no-playlist]", "[--]" };
        expected.add ("[" + url + "]");
        EXPECT_EQ (received, expected);
    }
    EXPECT_EQ (VideoPageResolver::buildArguments ("/a b/yt-dlp", "-x"),
               juce::StringArray ({ "/a b/yt-dlp", "-f", "worstaudio/worst", "-g", "--no-warnings", "--no-playlist", "--", "-x" }));
}


// The child gets no descriptor of the resolver's process beyond its own stdin, stdout and stderr.
TEST (VideoPageResolverTest, ChildInheritsNoOtherDescriptor)
{
    ResolverSandbox box;
    box.placeBeside ("if [ -e /proc/$$/fd/57 ]; then echo 'descriptor 57 inherited'; exit 1; fi\n"
                     "echo https://media.example/clean");
    const auto result = box.resolve (pageUrl);
    EXPECT_EQ (result["URL"], "https://media.example/clean");
    EXPECT_EQ (result["ERROR"], "<untouched>");
}

// Output is read while yt-dlp runs (a full pipe cannot stall it) and only the newest 1 MiB is kept.
TEST (VideoPageResolverTest, LongOutputIsReadAsItComesAndCapped)
{
    const juce::String chatter200k = "/usr/bin/yes '[download] chatter 0123456' | /usr/bin/head -n 6250";      // 32 bytes a line
    const juce::String chatter3M = "/usr/bin/yes '[download] chatter 0123456' | /usr/bin/head -n 100000";
    struct Case { juce::String script; juce::String url; juce::String errorStart; juce::String errorEnd; };
    const Case cases[] = {
        { chatter200k + " >&2\necho https://media.example/after-200k", "https://media.example/after-200k", "<untouched>", "<untouched>" },
        { chatter3M + "\necho https://media.example/after-3M", "https://media.example/after-3M", "<untouched>", "<untouched>" },
        { chatter3M + " >&2\necho 'ERROR: the last word'\nexit 1", "", "yt-dlp failed (exit=1): ERROR: the last word",
          "yt-dlp failed (exit=1): ERROR: the last word" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.script);
        ResolverSandbox box;
        box.placeBeside (c.script);
        const auto result = box.resolve (pageUrl);
        EXPECT_EQ (result["URL"], c.url);
        EXPECT_TRUE (result["ERROR"].startsWith (c.errorStart)) << result["ERROR"].substring (0, 100);
        EXPECT_TRUE (result["ERROR"].endsWith (c.errorEnd));
        EXPECT_LE (result["ERROR_CHARS"].getIntValue(), OutsideText::maxBriefCharacters);
        EXPECT_LT (result["ELAPSED_MS"].getIntValue(), 5000);   // was a 30 s time-out when the pipe filled
    }
}

// A descendant that inherits yt-dlp's output and outlives it neither holds the resolver nor survives it.
TEST (VideoPageResolverTest, DescendantHoldingTheOutputIsKilled)
{
    struct Case { const char* script; const char* url; const char* error; };
    const Case cases[] = {
        { "/usr/bin/sleep 40 &\necho https://media.example/g", "https://media.example/g", "<untouched>" },
        { "/usr/bin/sleep 40 &\necho 'ERROR: gone' >&2\nexit 2", "", "yt-dlp failed (exit=2): ERROR: gone" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.script);
        ResolverSandbox box;
        box.placeNotingGroup (c.script, box.dir.getFile());
        const auto result = box.resolve (pageUrl);
        EXPECT_EQ (result["URL"], c.url);
        EXPECT_EQ (result["ERROR"], c.error);
        EXPECT_LT (result["ELAPSED_MS"].getIntValue(), 5000);   // was the descendant's 40 s
        EXPECT_EQ (result["CHILD_LEFT"], "0");
        EXPECT_TRUE (box.groupIsGone());
    }
}

// Whatever keeps yt-dlp from finishing, the resolver answers at its deadline with the group killed.
TEST (VideoPageResolverTest, RunThatNeverEndsIsKilledAtTheDeadline)
{
    const char* scripts[] = {
        "exec /usr/bin/sleep 40",
        "/usr/bin/sleep 40 &\n/usr/bin/sleep 40",                   // and a descendant holding the output
        "exec >/dev/null 2>&1\n/usr/bin/sleep 40",                  // output closed, still running
        "trap '' TERM INT HUP\nwhile :; do echo chatter; done",     // endless output
    };
    constexpr int deadlineMs = 1000;
    for (const auto* script : scripts)
    {
        SCOPED_TRACE (script);
        ResolverSandbox box;
        box.placeNotingGroup (script, box.dir.getFile());
        const auto result = box.run ({ "resolve-within", pageUrl, juce::String (deadlineMs) });
        EXPECT_EQ (result["URL"], "");
        EXPECT_EQ (result["ERROR"], "yt-dlp timed out (1s)");
        EXPECT_GE (result["ELAPSED_MS"].getIntValue(), deadlineMs);
        EXPECT_LT (result["ELAPSED_MS"].getIntValue(), deadlineMs + 3000);
        EXPECT_EQ (result["CHILD_LEFT"], "0");
        EXPECT_TRUE (box.groupIsGone());
    }
}

// The version probe runs the same way, under its own 5 s deadline.
TEST (VideoPageResolverTest, VersionProbeIsBoundedAndLeavesNothing)
{
    struct Case { const char* script; const char* path; int minMs; int maxMs; };
    const Case cases[] = {
        { "/usr/bin/sleep 40 &\necho 2024.01.01", "yt-dlp", 0, 3000 },
        { "exec /usr/bin/sleep 40", "", VideoPageResolver::versionProbeTimeoutMs, VideoPageResolver::versionProbeTimeoutMs + 3000 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.script);
        ResolverSandbox box;
        TempDir searchDir ("halvarin_resolver_path");
        box.placeNotingGroup (c.script, searchDir.getFile());
        const auto start = juce::Time::getMillisecondCounter();
        EXPECT_EQ (box.run ({ "path" }, searchDir.getFile().getFullPathName())["PATH"], c.path);
        const auto elapsed = (int) (juce::Time::getMillisecondCounter() - start);
        EXPECT_GE (elapsed, c.minMs);
        EXPECT_LT (elapsed, c.maxMs);
        EXPECT_TRUE (box.groupIsGone());
    }
}

// Cancelled from another thread, resolve returns at once, in yt-dlp's run or in its version probe.
TEST (VideoPageResolverTest, CancellationEndsTheRunPromptly)
{
    TempDir searchDir ("halvarin_resolver_path");
    const juce::String hang ("/usr/bin/sleep 40 &\nexec /usr/bin/sleep 40");
    for (const bool besideTheProgram : { true, false })
    {
        SCOPED_TRACE (besideTheProgram ? "yt-dlp running" : "version probe running");
        ResolverSandbox box;
        box.placeNotingGroup (hang, besideTheProgram ? box.dir.getFile() : searchDir.getFile());
        const auto result = box.run ({ "resolve-cancel", pageUrl, "300", box.getGroupFile().getFullPathName() },
                                     searchDir.getFile().getFullPathName());
        EXPECT_EQ (result["URL"], "");
        EXPECT_EQ (result["ERROR"], "yt-dlp cancelled");
        EXPECT_LT (result["CANCEL_TO_RETURN_MS"].getIntValue(), 500);   // aimed at ~100 ms, lenient for a loaded machine
        EXPECT_EQ (result["CHILD_LEFT"], "0");
        EXPECT_TRUE (box.groupIsGone());
        std::printf ("cancel to return: %s ms\n", result["CANCEL_TO_RETURN_MS"].toRawUTF8());
    }
}
