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

    /** Polls condition every 20 ms until it holds or the time runs out; returns the condition. */
    bool waitUntil (const std::function<bool()>& condition, int timeoutMs = 20000);

    /** A stereo (or n-channel) 1 kHz sine at a per-channel peak level, n the absolute frame index. */
    std::vector<float> sine (double dbfs, double seconds, int channels = 2, double sampleRate = 48000.0,
                             double frequency = 1000.0, uint64_t startFrame = 0);

    /** A stand-in yt-dlp (a shell script) beside the test executable, where the resolver looks
        first; removed when it goes. */
    class StandInYtDlp
    {
    public:
        explicit StandInYtDlp (const juce::String& script);
        ~StandInYtDlp();

    private:
        juce::File file;
        JUCE_DECLARE_NON_COPYABLE (StandInYtDlp)
    };

    /** A static HTTP server (python3 http.server) on 127.0.0.1 and a free port, serving a folder. */
    class HttpServer
    {
    public:
        explicit HttpServer (const juce::File& root);
        ~HttpServer();

        bool isRunning() const noexcept { return port > 0; }
        int getPort() const noexcept { return port; }
        juce::String url (const juce::String& path) const;

    private:
        int pid = -1;
        int port = 0;
        JUCE_DECLARE_NON_COPYABLE (HttpServer)
    };
}
