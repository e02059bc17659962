#pragma once

#include <juce_core/juce_core.h>

#include <atomic>

/** Turns a video-service page URL into a direct media URL by running the
    external program yt-dlp. Stateless: yt-dlp is looked up anew on every resolve.

    yt-dlp (and its version probe) runs in a process group of its own with no shell and no inherited
    descriptors; its output is read while it runs and capped, and at the deadline or on cancellation
    the whole group is killed and the child reaped. All functions may be called from any thread.
*/
class VideoPageResolver
{
public:
    static constexpr int versionProbeTimeoutMs = 5000;
    static constexpr int resolveTimeoutMs = 30000;

    /** Output of yt-dlp kept beyond this is read and dropped, oldest first (the media URL comes last). */
    static constexpr size_t maxKeptOutputBytes = 1 << 20;

    /** Full path of a yt-dlp beside the executable, "yt-dlp" when it runs from the search path, else empty.
        May block up to versionProbeTimeoutMs. */
    static juce::String getYtDlpPath();

    static bool isAvailable();

    /** The media URL, or empty with a message in errorOut (written only on failure). Blocks up to ~35 s. */
    static juce::String resolve (const juce::String& url, juce::String& errorOut);

    /** The same, giving up promptly (child killed and reaped, empty result, "yt-dlp cancelled" in
        errorOut) once cancelled turns true; for resolutions that run on a worker thread. */
    static juce::String resolve (const juce::String& url, juce::String& errorOut, const std::atomic<bool>& cancelled);

    /** The cancellable resolve with yt-dlp's deadline given instead of resolveTimeoutMs; lets tests
        reach the time-out without waiting for it. */
    static juce::String resolve (const juce::String& url, juce::String& errorOut,
                                 const std::atomic<bool>& cancelled, int timeoutMs);

    /** The yt-dlp argument list for a page URL: the URL stays one argument after "--". */
    static juce::StringArray buildArguments (const juce::String& ytDlpPath, const juce::String& url);

private:
    VideoPageResolver() = delete;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (VideoPageResolver)
};
