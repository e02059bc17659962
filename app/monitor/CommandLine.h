#pragma once

#include "analysis/LoudnessTarget.h"
#include "sources/SourceLocation.h"

#include <juce_core/juce_core.h>

#include <optional>
#include <vector>

/** The program's command line:

        Halvarin [--headless] [--listen HOST:PORT [--enable-reset] [--web-config FILE]] [--log FILE]
                 [--sources FILE] [[--target TARGET] [--name NAME] SOURCE]...
        Halvarin --check-config [--sources FILE] [--web-config FILE]

    A SOURCE is a stream or video-page URL (anything "scheme://..."), "device:" (the default
    input), "device:NAME", or else a local media path. "--name NAME" names the SOURCE that
    follows it; a name is never taken out of the SOURCE itself, because URLs may hold any
    character. "--target TARGET" (a preset id, LUFS[:TOLERANCE[:MAX_TP]] or "none", see
    LoudnessTargets::parse) applies to every SOURCE after it until the next "--target".
    "--" ends the options, so a path may start with '-'. "--listen" and "--log" need
    "--headless", "--enable-reset" (POST /reset served) and "--web-config" (TLS and basic auth)
    need "--listen"; the headless monitor needs at least one SOURCE or a sources file.
    "--sources FILE" adds the SOURCEs of a sources file (see SourcesFile) after those of the
    command line; "--check-config" only checks the files named.

    Pure parsing: nothing is opened or looked up here.
*/
namespace CommandLine
{
    inline constexpr int usageExitCode = 2;

    struct ListenAddress
    {
        juce::String host;       // without brackets: "127.0.0.1", "::1", "monitor.example", "0.0.0.0"
        int port = 0;            // 1 .. 65535
        bool isIPv6 = false;

        bool operator== (const ListenAddress&) const = default;
    };

    struct SourceArgument
    {
        SourceKind kind = SourceKind::Stream;
        juce::String location;   // the URL or path as given; for a device its name (empty: default input)
        juce::String name;       // given with --name; empty when none
        std::optional<LoudnessTarget> target;   // the --target in force; none without one

        bool operator== (const SourceArgument&) const = default;
    };

    struct Options
    {
        bool headless = false;
        std::optional<ListenAddress> listen;
        bool enableReset = false;  // POST /reset is served; otherwise it answers 403
        juce::String logFile;    // empty: no log; "-": standard output
        juce::String sourcesFile; // empty: none
        juce::String webConfigFile;   // empty: plain HTTP, no password
        double breakToleranceLu = 1.0;   // a break louder than its programme by more is reported so
        std::vector<SourceArgument> sources;
    };

    struct Result
    {
        enum class Action { Run, CheckConfig, ShowHelp, Fail };

        Action action = Action::Run;
        Options options;
        juce::String error;      // Fail only: what was wrong, one line

        /** 0 for help, usageExitCode for a failure; meaningless for Run. */
        int getExitCode() const noexcept   { return action == Action::Fail ? usageExitCode : 0; }
    };

    /** Parses the arguments after the program name. */
    Result parse (const juce::StringArray& arguments);

    /** Parses argv as main() receives it (argv[0] is skipped); an argument that is not UTF-8 fails. */
    Result parse (int argc, const char* const* argv);

    /** Parses "HOST:PORT" ("[V6]:PORT" for IPv6, ":PORT" for every IPv4 interface). */
    std::optional<ListenAddress> parseListenAddress (const juce::String& text, juce::String& error);

    /** Classifies one SOURCE argument. */
    SourceArgument parseSource (const juce::String& text);

    /** The usage text, ending in a newline. */
    juce::String getUsage();
}
