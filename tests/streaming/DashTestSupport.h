#pragma once

#include "analysis/LoudnessAnalyzer.h"
#include "streaming/DashStreamDecoder.h"
#include "tests/support/TestSupport.h"

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace halvarin::test::dash
{
    /** Peak amplitude of a -23 dBFS sine as an ffmpeg expression (1 kHz, per channel). */
    inline const juce::String tone = "0.0707945784*sin(2*PI*1000*t)";

    /** Runs ffmpeg with these arguments after "-y -loglevel error -nostdin". */
    bool ffmpeg (const juce::StringArray& arguments, int timeoutMs = 120000);

    /** Writes a fragmented-MP4 DASH presentation of the -23 dBFS tone into folder (manifest.mpd,
        init-stream0.m4s, chunk-stream0-0000N.m4s): stereo AAC at 48 kHz. */
    bool makeStaticDash (const juce::File& folder, double seconds, double segmentSeconds, bool useTimeline,
                         int sampleRate = 48000);

    /** Drains the analyzer as fast as it fills until done() holds and the ring is empty, or
        the time runs out. Returns the frames measured. */
    uint64_t drainUntil (LoudnessAnalyzer& analyzer, const std::function<bool()>& done, int timeoutMs);

    bool waitFor (const std::function<bool()>& condition, int timeoutMs);

    /** Names of the decoder's temporary segment files now in folder. */
    juce::StringArray temporarySegmentFiles (const juce::File& folder);

    /** Points the system's temporary folder (TMPDIR) at a private folder while it lives, so
        that the temporary segment files of the decoders can be seen. Create and destroy it
        only while no decoder runs. */
    class PrivateTemporaryFolder
    {
    public:
        PrivateTemporaryFolder();
        ~PrivateTemporaryFolder();

        const juce::File& getFile() const noexcept { return dir.getFile(); }

    private:
        TempDir dir { "dash_tmp" };
        juce::String previous;
        bool hadPrevious = false;

        JUCE_DECLARE_NON_COPYABLE (PrivateTemporaryFolder)
    };

    /** An HTTP server on 127.0.0.1 that serves files from a folder and answers 404 for the
        rest, records every request, and can be told to hold connections (accept, then never
        answer) for every path or for paths containing a text. */
    class TestHttpServer
    {
    public:
        explicit TestHttpServer (const juce::File& root);
        ~TestHttpServer();

        juce::String url (const juce::String& path) const;
        int getPort() const noexcept { return port; }

        /** Hold every request whose path contains this text ("" holds every request). */
        void holdPathsContaining (const juce::String& text);
        void serveEverything();

        /** Body served for a path instead of the file (empty body allowed). */
        void setBody (const juce::String& path, const juce::String& body);

        /** Answers a path with this status line's code (its file or body still sent). */
        void setStatus (const juce::String& path, int code);

        int requestCount (const juce::String& pathContaining = {}) const;
        int heldCount() const noexcept { return held.load(); }
        /** Header lines of the last request for a path, as sent. */
        juce::StringArray lastHeaders (const juce::String& path) const;

    private:
        void serveLoop();
        void handle (int client);

        juce::File root;
        int listener = -1;
        int port = 0;
        std::atomic<bool> stopping { false };
        std::atomic<int> held { 0 };
        std::thread thread;

        mutable std::mutex lock;
        bool holdAll = false;
        juce::String holdText;
        std::map<juce::String, juce::String> bodies;
        std::map<juce::String, int> statuses;
        std::vector<std::pair<juce::String, juce::StringArray>> requests;
        std::vector<int> heldClients;

        JUCE_DECLARE_NON_COPYABLE (TestHttpServer)
    };
}
