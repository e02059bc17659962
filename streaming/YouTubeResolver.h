#pragma once

#include <juce_core/juce_core.h>

#include <atomic>

/** Recognises video-service page URLs and turns one into a direct media URL by running the
    external program yt-dlp. Stateless: yt-dlp is looked up anew on every resolve.
*/
class YouTubeResolver
{
public:
    static constexpr int versionProbeTimeoutMs = 5000;
    static constexpr int resolveTimeoutMs = 30000;

    /** True for a page URL of the service (seven patterns, any letter case, surrounding spaces ignored). */
    static bool isYouTubeUrl (const juce::String& url);

    /** Full path of a yt-dlp beside the executable, "yt-dlp" when it runs from the search path, else empty. */
    static juce::String getYtDlpPath();

    static bool isAvailable();

    /** The media URL, or empty with a message in errorOut (written only on failure). Blocks up to ~35 s. */
    static juce::String resolve (const juce::String& url, juce::String& errorOut);

    /** The same, giving up promptly (child killed and reaped, empty result) once cancelled turns
        true; for resolutions that run on a worker thread. */
    static juce::String resolve (const juce::String& url, juce::String& errorOut, const std::atomic<bool>& cancelled);

    /** The yt-dlp argument list for a page URL: the URL stays one argument after "--". */
    static juce::StringArray buildArguments (const juce::String& ytDlpPath, const juce::String& url);

private:
    YouTubeResolver() = delete;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (YouTubeResolver)
};
