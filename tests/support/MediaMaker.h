#pragma once

#include "LocalHttpServer.h"
#include "TestSupport.h"

#include <juce_core/juce_core.h>

#include <memory>

namespace halvarin::test
{
    /** A -23 dBFS (peak) 1 kHz sine, as an ffmpeg expression (per channel). */
    inline const juce::String toneExpression = "0.0707945784*sin(2*PI*1000*t)";

    /** A 1 kHz sine at a peak level, as an ffmpeg expression (per channel); in stereo its loudness is that level in LUFS. */
    juce::String toneExpressionAt (double dbfs);

    /** Runs the ffmpeg command-line tool with these arguments (after "-y -loglevel error");
        prints what it said when it fails. */
    bool ffmpeg (const juce::StringArray& arguments, int timeoutMs = 120000);

    /** The sample format the decoder gives for the file's audio stream (ffprobe's "sample_fmt"). */
    juce::String probedSampleFormat (const juce::File& file);

    /** What ffmpeg's own ebur128 filter and decoder read from a file, playlist or manifest. */
    struct Reference
    {
        double integrated = 0.0;   // LUFS, to 0.1
        uint64_t frames = 0;       // decoded frames
    };

    /** Measures input with ffmpeg; inputOptions go before "-i" (e.g. "-re", or "-t" for a live input). */
    bool measureWithFfmpeg (const juce::String& input, Reference& reference, const juce::StringArray& inputOptions = {});

    /** Writes a 1 kHz stereo tone at a peak level (its loudness in LUFS), 48 kHz, AAC at 192 kb/s,
        into file with these output options (e.g. "-f", "hls", "-hls_time", "2"). */
    bool makeToneMedia (const juce::File& file, double dbfs, double seconds, const juce::StringArray& outputOptions = {});

    /** Writes a fragmented-MP4 DASH presentation of the -23 dBFS tone into folder (manifest.mpd,
        init-stream0.m4s, chunk-stream0-0000N.m4s): stereo AAC. */
    bool makeStaticDash (const juce::File& folder, double seconds, double segmentSeconds, bool useTimeline,
                         int sampleRate = 48000);

    /** A live HLS stream of a 1 kHz stereo tone at a per-channel peak level (its loudness in LUFS),
        served by a LocalHttpServer under as many names as asked for. A handful of MPEG-TS
        segments (AAC, 48 kHz) are made once; every name's playlist is a window of four of them
        whose media sequence advances with the wall clock and cycles over the same files, so the
        stream never ends. A name costs one body provider on the server.
        Its members are called from one thread; the server may outlive it. */
    class LiveHls
    {
    public:
        LiveHls (LocalHttpServer& server, double dbfs, int segmentCount = 6, double segmentSeconds = 2.0);
        ~LiveHls();

        /** False when the segments could not be made. */
        bool isReady() const noexcept     { return segments != nullptr; }

        /** The playlist "live/<name>/index.m3u8", served from the first call on. */
        juce::String url (const juce::String& name);

    private:
        struct Segments;

        LocalHttpServer& server;
        TempDir dir { "live_hls" };
        std::shared_ptr<const Segments> segments;
        juce::StringArray names;

        JUCE_DECLARE_NON_COPYABLE (LiveHls)
    };
}
