#pragma once

#include "analysis/LoudnessAnalyzer.h"
#include "tests/support/TestSupport.h"

#include <atomic>
#include <functional>
#include <memory>
#include <vector>
#include <thread>

namespace halvarin::test
{
    /** Peak amplitude of a -23 dBFS sine, as an ffmpeg expression. */
    inline const juce::String toneExpression = "0.0707945784*sin(2*PI*1000*t)";

    /** Runs the ffmpeg command-line tool with these arguments (after "-y -loglevel error"). */
    bool ffmpeg (const juce::StringArray& arguments);

    /** The sample format the decoder gives for the file's audio stream (ffprobe's "sample_fmt"). */
    juce::String probedSampleFormat (const juce::File& file);

    /** Drains the analyzer as fast as the decoder fills it until done() holds and the ring is
        empty, or the time runs out. Returns the frames measured. */
    uint64_t drainUntil (LoudnessAnalyzer& analyzer, const std::function<bool()>& done, int timeoutMs);

    /** Drains analyzers the way a strip does, rate/30 frames every 1/30 s on a thread of its
        own, until it is destroyed; counts the frames each analyzer measured. */
    class PacedDrain
    {
    public:
        explicit PacedDrain (std::vector<LoudnessAnalyzer*> analyzersToDrain);
        ~PacedDrain();

        uint64_t getFramesMeasured (size_t index) const  { return measured[index].load(); }

    private:
        std::vector<LoudnessAnalyzer*> analyzers;
        std::unique_ptr<std::atomic<uint64_t>[]> measured;
        std::atomic<bool> stopping { false };
        std::thread thread;

        JUCE_DECLARE_NON_COPYABLE (PacedDrain)
    };

    /** What ffmpeg's own ebur128 filter and decoder read from a file, playlist or manifest. */
    struct Reference
    {
        double integrated = 0.0;   // LUFS, to 0.1
        uint64_t frames = 0;       // decoded frames
    };
    bool measureWithFfmpeg (const juce::String& input, Reference& reference);

    /** Programme length for the real-time tests: shorter under the sanitizers. */
    double realTimeSeconds (double plainSeconds);

    /** Waits until condition holds or the time runs out; returns the condition. */
    bool waitFor (const std::function<bool()>& condition, int timeoutMs);

    /** A small HTTP/1.1 server on 127.0.0.1 that serves a folder and can be told to drop every
        connection (accept, then close without a response) or to hold it silently. */
    class FlakyHttpServer
    {
    public:
        enum class Mode { serve, drop, hold };
        // drop: connections are closed, also in the middle of a paced body;
        // hold: connections stay open and silent, also in the middle of a paced body.

        explicit FlakyHttpServer (const juce::File& root);
        ~FlakyHttpServer();

        void setMode (Mode m) noexcept             { mode.store (m); }
        /** Sends bodies at this rate (0: at once), without a length (like a live radio
            stream), cutting the connection as soon as the mode leaves serve. */
        void setPacing (int bytesPerSecond) noexcept { pacing.store (bytesPerSecond); }
        /** Sends bare file bytes without any HTTP exchange (a tcp:// source). */
        void setRawTcp (bool raw) noexcept         { rawTcp.store (raw); }
        int getPort() const noexcept               { return port; }
        juce::String url (const juce::String& path) const;
        int getRequestCount() const noexcept       { return requests.load(); }

    private:
        void serveLoop();
        /** Serves one connection; returns false when the connection is to be held open. */
        bool handle (int client);

        juce::File root;
        int listener = -1;
        int port = 0;
        std::atomic<Mode> mode { Mode::serve };
        std::atomic<int> pacing { 0 };
        std::atomic<bool> rawTcp { false };
        std::vector<int> held;
        std::atomic<bool> stopping { false };
        std::atomic<int> requests { 0 };
        std::thread thread;

        JUCE_DECLARE_NON_COPYABLE (FlakyHttpServer)
    };

    /** A bare TCP port with nothing listening on it. */
    int unusedPort();
}
