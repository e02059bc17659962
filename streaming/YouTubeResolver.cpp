#include "YouTubeResolver.h"

namespace
{
    // Substrings of a lower-cased, trimmed URL that mark a page of the service.
    constexpr const char* pagePatterns[] = {
        "youtube.com/watch",
        "youtu.be/",
        "youtube.com/live/",
        "youtube.com/shorts/",
        "youtube.com/embed/",
        "m.youtube.com/",
        "music.youtube.com/",
    };

    constexpr int childStreams = juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr;

    /** Kills a child that overran its time and reaps it. */
    void killAndReap (juce::ChildProcess& process)
    {
        process.kill();
        process.waitForProcessToFinish (1000);
    }
}

bool YouTubeResolver::isYouTubeUrl (const juce::String& url)
{
    const auto text = url.toLowerCase().trim();
    for (const auto* pattern : pagePatterns)
        if (text.contains (pattern))
            return true;
    return false;
}

juce::String YouTubeResolver::getYtDlpPath()
{
    const auto beside = juce::File::getSpecialLocation (juce::File::currentExecutableFile)
                            .getParentDirectory().getChildFile ("yt-dlp");
    if (beside.existsAsFile())
        return beside.getFullPathName();

    juce::ChildProcess process;
    if (! process.start (juce::StringArray { "yt-dlp", "--version" }, childStreams))
        return {};

    // A probe that hangs is killed rather than read, which could block for as long as it lives.
    if (! process.waitForProcessToFinish (versionProbeTimeoutMs))
    {
        killAndReap (process);
        return {};
    }

    const auto output = process.readAllProcessOutput().trim();
    return output.isNotEmpty() && process.getExitCode() == 0 ? juce::String ("yt-dlp") : juce::String();
}

bool YouTubeResolver::isAvailable()
{
    return getYtDlpPath().isNotEmpty();
}

juce::StringArray YouTubeResolver::buildArguments (const juce::String& ytDlpPath, const juce::String& url)
{
    // Passed as a list, never as one command line: the URL cannot add or change options.
    return { ytDlpPath, "-f", "worstaudio/worst", "-g", "--no-warnings", "--no-playlist", "--", url };
}

juce::String YouTubeResolver::resolve (const juce::String& url, juce::String& errorOut)
{
    const auto path = getYtDlpPath();
    if (path.isEmpty())
    {
        errorOut = "yt-dlp not found. Install yt-dlp and add it to PATH, or place yt-dlp in the application folder.";
        return {};
    }

    juce::ChildProcess process;
    if (! process.start (buildArguments (path, url), childStreams))
    {
        errorOut = "Failed to start yt-dlp process";
        return {};
    }

    if (! process.waitForProcessToFinish (resolveTimeoutMs))
    {
        killAndReap (process);
        errorOut = "yt-dlp timed out (30s)";
        return {};
    }

    const auto output = process.readAllProcessOutput().trim();
    const auto exitCode = process.getExitCode();

    if (exitCode != 0 || output.isEmpty())
    {
        errorOut = "yt-dlp failed (exit=" + juce::String (exitCode) + ")";
        if (output.isNotEmpty())
            errorOut << ": " << output;
        return {};
    }

    for (const auto& line : juce::StringArray::fromLines (output))
    {
        const auto trimmed = line.trim();
        if (trimmed.startsWith ("http://") || trimmed.startsWith ("https://"))
            return trimmed;
    }

    errorOut = "yt-dlp returned unexpected output: " + output.substring (0, 200);
    return {};
}

juce::String YouTubeResolver::resolve (const juce::String& url, juce::String& errorOut, const std::atomic<bool>& cancelled)
{
    if (cancelled.load (std::memory_order_acquire))
        return {};

    return resolve (url, errorOut);
}
