#include "CommandLine.h"

#include "streaming/OutsideText.h"

#include <cstring>

namespace CommandLine
{
namespace
{
    bool isIPv4 (const juce::String& host)
    {
        const auto parts = juce::StringArray::fromTokens (host, ".", "");
        if (parts.size() != 4)
            return false;

        for (const auto& part : parts)
            if (part.isEmpty() || part.length() > 3 || ! part.containsOnly ("0123456789") || part.getIntValue() > 255)
                return false;

        return true;
    }

    bool isIPv6 (const juce::String& host)
    {
        // Shape only: hex groups and colons, an embedded IPv4 tail, a zone after '%'.
        const auto address = host.upToFirstOccurrenceOf ("%", false, false);
        return address.contains (":") && address.containsOnly ("0123456789abcdefABCDEF:.")
            && host.length() <= 64 && ! (host.contains ("%") && host.fromFirstOccurrenceOf ("%", false, false).isEmpty());
    }

    bool isHostName (const juce::String& host)
    {
        if (host.isEmpty() || host.length() > 253)
            return false;

        for (const auto& label : juce::StringArray::fromTokens (host, ".", ""))
            if (label.isEmpty() || label.length() > 63 || label.startsWith ("-") || label.endsWith ("-")
                || ! label.containsOnly ("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-"))
                return false;

        // All digits and dots is an IPv4 address or nothing.
        return ! host.containsOnly ("0123456789.");
    }

    std::optional<int> parsePort (const juce::String& text)
    {
        if (text.isEmpty() || text.length() > 5 || ! text.containsOnly ("0123456789"))
            return std::nullopt;

        const auto port = text.getIntValue();
        if (port < 1 || port > 65535)
            return std::nullopt;

        return port;
    }

    /** Takes an option's value, given as "--opt=VALUE" or "--opt VALUE"; false when there is none. */
    bool takeValue (const juce::StringArray& arguments, int& index, const juce::String& option, juce::String& value)
    {
        const auto& argument = arguments[index];
        if (argument.startsWith (option + "="))
        {
            value = argument.fromFirstOccurrenceOf ("=", false, false);
            return true;
        }

        if (index + 1 >= arguments.size())
            return false;

        value = arguments[++index];
        return true;
    }

    bool isOption (const juce::String& argument, const juce::String& option)
    {
        return argument == option || argument.startsWith (option + "=");
    }

    Result fail (const juce::String& message)
    {
        Result result;
        result.action = Result::Action::Fail;
        result.error = message;
        return result;
    }
}

std::optional<ListenAddress> parseListenAddress (const juce::String& text, juce::String& error)
{
    ListenAddress address;
    juce::String portText;

    if (text.startsWith ("["))
    {
        const auto close = text.indexOf ("]");
        address.host = text.substring (1, close);
        address.isIPv6 = true;

        if (close < 0 || text[close + 1] != ':' || ! isIPv6 (address.host))
        {
            error = "bad --listen address '" + text + "': use [IPv6]:PORT";
            return std::nullopt;
        }
        portText = text.substring (close + 2);
    }
    else
    {
        const auto colon = text.lastIndexOf (":");
        if (colon < 0)
        {
            error = "bad --listen address '" + text + "': use HOST:PORT";
            return std::nullopt;
        }
        if (text.substring (0, colon).contains (":"))
        {
            error = "bad --listen address '" + text + "': put an IPv6 address in brackets, [::1]:PORT";
            return std::nullopt;
        }

        address.host = text.substring (0, colon);
        portText = text.substring (colon + 1);

        if (address.host.isEmpty())
            address.host = "0.0.0.0";
        else if (! isIPv4 (address.host) && ! isHostName (address.host))
        {
            error = "bad --listen host '" + address.host + "'";
            return std::nullopt;
        }
    }

    const auto port = parsePort (portText);
    if (! port)
    {
        error = "bad --listen port '" + portText + "': use 1 to 65535";
        return std::nullopt;
    }

    address.port = *port;
    return address;
}

SourceArgument parseSource (const juce::String& text)
{
    SourceArgument source;
    source.kind = SourceLocation::classify (text);
    source.location = source.kind == SourceKind::Device ? SourceLocation::deviceNameOf (text) : text;
    return source;
}

Result parse (const juce::StringArray& arguments)
{
    Result result;
    auto& options = result.options;
    std::optional<juce::String> pendingName;
    std::optional<LoudnessTarget> currentTarget;
    bool optionsEnded = false;

    for (int i = 0; i < arguments.size(); ++i)
    {
        const auto& argument = arguments[i];
        juce::String value;

        if (optionsEnded || ! argument.startsWith ("-"))
        {
            if (argument.isEmpty())
                return fail ("empty SOURCE");

            auto source = parseSource (argument);
            source.name = pendingName.value_or (juce::String());
            source.target = currentTarget;
            pendingName.reset();
            options.sources.push_back (std::move (source));
        }
        else if (argument == "--")
        {
            optionsEnded = true;
        }
        else if (argument == "--help" || argument == "-h")
        {
            result.action = Result::Action::ShowHelp;
            return result;
        }
        else if (argument == "--headless")
        {
            options.headless = true;
        }
        else if (isOption (argument, "--listen"))
        {
            if (! takeValue (arguments, i, "--listen", value))
                return fail ("--listen needs HOST:PORT");

            juce::String error;
            options.listen = parseListenAddress (value, error);
            if (! options.listen)
                return fail (error);
        }
        else if (argument == "--enable-reset")
        {
            options.enableReset = true;
        }
        else if (isOption (argument, "--log"))
        {
            if (! takeValue (arguments, i, "--log", value) || value.isEmpty())
                return fail ("--log needs a FILE (or - for standard output)");

            options.logFile = value;
        }
        else if (isOption (argument, "--sources"))
        {
            if (! takeValue (arguments, i, "--sources", value) || value.isEmpty())
                return fail ("--sources needs a FILE");

            options.sourcesFile = value;
        }
        else if (isOption (argument, "--target"))
        {
            if (! takeValue (arguments, i, "--target", value))
                return fail ("--target needs a TARGET (a preset, LUFS[:TOLERANCE[:MAX_TP]] or none)");

            juce::String error;
            if (! LoudnessTargets::parse (value, currentTarget, error))
                return fail (error);
        }
        else if (isOption (argument, "--break-tolerance"))
        {
            // Whole or decimal LU, as a tolerance reads: no exponent, nothing after the number.
            if (! takeValue (arguments, i, "--break-tolerance", value)
                || ! value.containsOnly ("0123456789.") || value.isEmpty() || value.indexOfChar ('.') != value.lastIndexOfChar ('.')
                || value.getDoubleValue() > 20.0 || value == ".")
                return fail ("--break-tolerance needs LU, a number from 0 to 20");

            options.breakToleranceLu = value.getDoubleValue();
        }
        else if (argument == "--check-config")
        {
            result.action = Result::Action::CheckConfig;
        }
        else if (isOption (argument, "--web-config"))
        {
            if (! takeValue (arguments, i, "--web-config", value) || value.isEmpty())
                return fail ("--web-config needs a FILE");

            options.webConfigFile = value;
        }
        else if (isOption (argument, "--name"))
        {
            if (! takeValue (arguments, i, "--name", value) || value.trim().isEmpty())
                return fail ("--name needs a NAME");
            if (pendingName)
                return fail ("--name given twice before one SOURCE");

            pendingName = value;
        }
        else
        {
            return fail ("unknown option '" + argument + "'");
        }
    }

    if (pendingName)
        return fail ("--name '" + *pendingName + "' is not followed by a SOURCE");
    if (result.action == Result::Action::CheckConfig)
    {
        if (options.sourcesFile.isEmpty() && options.webConfigFile.isEmpty())
            return fail ("--check-config needs a file to check (--sources FILE, --web-config FILE)");
        return result;
    }
    if (! options.headless && (options.listen || options.logFile.isNotEmpty()))
        return fail ("--listen and --log need --headless");
    if (options.enableReset && ! options.listen)
        return fail ("--enable-reset needs --listen");
    if (options.webConfigFile.isNotEmpty() && ! options.listen)
        return fail ("--web-config needs --listen");
    if (options.headless && options.sources.empty() && options.sourcesFile.isEmpty())
        return fail ("--headless needs at least one SOURCE or --sources FILE");

    return result;
}

Result parse (int argc, const char* const* argv)
{
    juce::StringArray arguments;
    for (int i = 1; i < argc; ++i)
    {
        // The bytes are handed on as text (URLs, paths, names); bytes that are not UTF-8
        // cannot be, and would be misread.
        const auto length = (int) std::strlen (argv[i]);
        if (! OutsideText::isUtf8 (argv[i], (size_t) length))
            return fail ("argument " + juce::String (i) + " is not valid UTF-8");

        arguments.add (juce::String::fromUTF8 (argv[i], length));
    }

    return parse (arguments);
}

namespace
{
    juce::String presetTable()
    {
        juce::String table ("\nTarget presets (integrated loudness, tolerance, true-peak limit)\n");
        for (const auto& preset : LoudnessTargets::presets)
        {
            table << "  " << juce::String (preset.id).paddedRight (' ', 16) << juce::String (preset.targetLufs, 1) << " LUFS  +/-"
                  << juce::String (preset.toleranceLu, 1) << " LU  " << juce::String (preset.maxTruePeakDbtp, 1) << " dBTP";
            if (std::isfinite (preset.maxShortTermLufs))
                table << "  short-term at most " << juce::String (preset.maxShortTermLufs, 1) << " LUFS";
            table << "\n";
        }
        return table;
    }
}

juce::String getUsage()
{
    return "Usage: Halvarin [--sources FILE] [[--target TARGET] [--name NAME] SOURCE]...\n"
           "       Halvarin --headless [--listen HOST:PORT [--enable-reset] [--web-config FILE]]\n"
           "                [--log FILE] [--break-tolerance LU] [--sources FILE]\n"
           "                [[--target TARGET] [--name NAME] SOURCE]...\n"
           "       Halvarin --check-config [--sources FILE] [--web-config FILE]\n"
           "\n"
           "Measures the loudness of every SOURCE (EBU R128), in a window or, with --headless,\n"
           "without one.\n"
           "\n"
           "SOURCE is one of\n"
           "  URL              an HLS, DASH or other stream URL, or a video page URL\n"
           "  PATH             a local media file\n"
           "  device:          the default audio input\n"
           "  device:NAME      the audio input called NAME\n"
           "Sources are numbered from 1 in the order given, the command line's first.\n"
           "\n"
           "Options\n"
           "  --name NAME         names the SOURCE that follows (metrics and log show it)\n"
           "  --target TARGET     judges every SOURCE after it, until the next --target, against\n"
           "                      TARGET: a preset below, LUFS[:TOLERANCE[:MAX_TP]] (tolerance\n"
           "                      1 LU and true-peak limit -1 dBTP when left out), or none\n"
           "  --headless          runs without a window; stops on SIGINT or SIGTERM\n"
           "  --listen HOST:PORT  serves Prometheus metrics on http://HOST:PORT/metrics and /healthz;\n"
           "                      [IPv6]:PORT, :PORT for all IPv4\n"
           "  --enable-reset      also serves POST /reset and /reset?source=N, which clear the\n"
           "                      measurements (never to a browser: requests with Origin get 403)\n"
           "  --web-config FILE   TLS and basic auth for --listen, in the YAML web configuration of\n"
           "                      Prometheus exporters (tls_server_config, basic_auth_users);\n"
           "                      SIGHUP reads it again\n"
           "  --log FILE          appends one JSON object per source per second, and one per ad\n"
           "                      break when it ends; - for standard output; SIGHUP reopens FILE\n"
           "  --break-tolerance LU  an ad break louder than its programme by more than LU\n"
           "                      (default 1) counts as louder than its programme\n"
           "  --sources FILE      adds the SOURCEs of FILE, one a line, each after its own\n"
           "                      --target TARGET and --name NAME if any; words are split as\n"
           "                      the shell splits them (quotes, backslashes), # starts a\n"
           "                      comment; with --headless, SIGHUP reads FILE again: unchanged\n"
           "                      lines go on measuring (a changed --target alone applies in\n"
           "                      place), removed ones stop, new ones start\n"
           "  --check-config      checks the files named (--sources, --web-config) and exits:\n"
           "                      0 when they are good, else 1 with the reason\n"
           "  --                  ends the options (for a PATH that starts with -)\n"
           "  -h, --help          shows this text\n"
         + presetTable();
}
}
