#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <vector>

namespace halvarin::test
{
    /** Starts a private Xvfb for this process when no display is set; idempotent. */
    bool ensureDisplay();

    /** A fresh directory under the system's temporary folder, deleted with its contents. */
    class TempDir
    {
    public:
        explicit TempDir (const juce::String& prefix = "halvarin_test");
        ~TempDir();

        const juce::File& getFile() const noexcept { return dir; }
        juce::File operator/ (const juce::String& name) const { return dir.getChildFile (name); }

    private:
        juce::File dir;
        JUCE_DECLARE_NON_COPYABLE (TempDir)
    };

    /** Runs a command (arguments as a list) to completion; returns its exit code, -1 on failure to start or time-out. */
    int run (const juce::StringArray& arguments, int timeoutMs = 120000, juce::String* output = nullptr);

    /** Polls condition every pollMs until it holds or the time runs out; returns the condition.
        The one wait loop of the tests: an expensive condition (a screenshot) takes a longer pollMs. */
    bool waitUntil (const std::function<bool()>& condition, int timeoutMs = 20000, int pollMs = 5);

    /** waitUntil for the message thread: runs the message loop between looks at condition, so
        timers and posted callbacks (a registry's supervisor, a page's resolution) go on. */
    bool dispatchUntil (const std::function<bool()>& condition, int timeoutMs = 20000);

    /** A stereo (or n-channel) 1 kHz sine at a per-channel peak level, n the absolute frame index. */
    std::vector<float> sine (double dbfs, double seconds, int channels = 2, double sampleRate = 48000.0,
                             double frequency = 1000.0, uint64_t startFrame = 0);

    /** A stand-in yt-dlp (a shell script), by default beside the test executable where the
        resolver looks first, or in a folder of its own (to be put first on a child's PATH);
        removed when it goes. */
    class StandInYtDlp
    {
    public:
        explicit StandInYtDlp (const juce::String& script,
                               const juce::File& folder = juce::File::getSpecialLocation (juce::File::currentExecutableFile)
                                                              .getParentDirectory());
        ~StandInYtDlp();

        const juce::File& getFile() const noexcept { return file; }

    private:
        juce::File file;
        JUCE_DECLARE_NON_COPYABLE (StandInYtDlp)
    };

    /** A bare TCP port on 127.0.0.1 with nothing listening on it. */
    int unusedPort();

    /** Points the system's temporary folder (TMPDIR) at a private folder while it lives, so that
        the temporary files of the code under test can be seen. Create and destroy it only while
        nothing else reads TMPDIR. */
    class PrivateTemporaryFolder
    {
    public:
        PrivateTemporaryFolder();
        ~PrivateTemporaryFolder();

        const juce::File& getFile() const noexcept { return dir.getFile(); }

    private:
        TempDir dir { "private_tmp" };
        juce::String previous;
        bool hadPrevious = false;

        JUCE_DECLARE_NON_COPYABLE (PrivateTemporaryFolder)
    };

    /** Names of the files and folders in folder whose names start with prefix. */
    juce::StringArray filesStartingWith (const juce::File& folder, const juce::String& prefix);

    /** Programme length for the real-time tests: shorter under the sanitizers. */
    double realTimeSeconds (double plainSeconds);
}
