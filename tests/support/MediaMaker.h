#pragma once

#include "LocalHttpServer.h"
#include "TestSupport.h"

#include <juce_core/juce_core.h>

#include <memory>
#include <utility>
#include <vector>

namespace halvarin::test
{
    /** A -23 dBFS (peak) 1 kHz sine, as an ffmpeg expression (per channel). */
    inline const juce::String toneExpression = "0.0707945784*sin(2*PI*1000*t)";

    /** A 1 kHz sine at a peak level, as an ffmpeg expression (per channel); in stereo its loudness is that level in LUFS. */
    juce::String toneExpressionAt (double dbfs);

    /** A sine at a frequency whose peak level steps, as one channel's ffmpeg expression: each
        step is (dBFS, seconds), the last one holding on. */
    juce::String steppedToneExpression (const std::vector<std::pair<double, double>>& steps, double frequency = 997.0);

    /** Audio from ffmpeg's expression source: one expression of t per channel. */
    struct Programme
    {
        juce::StringArray channels { toneExpression, toneExpression };   // none: no audio at all
        double seconds = 5.0;
        int sampleRate = 48000;
        juce::String layout;     // "mono", "stereo", "5.1"; empty: ffmpeg's guess from the count
        bool withVideo = false;  // a small test picture beside the audio (MPEG-4 video)
    };

    /** The same expression on every one of `channels` channels. */
    Programme tone (double seconds, int channels = 2, const juce::String& expression = toneExpression, int sampleRate = 48000);

    /** The programme as an ffmpeg lavfi source ("aevalsrc=..."). */
    juce::String lavfiSource (const Programme& programme);

    /** Writes the programme into file; outputOptions (codec, container) go before its name, and
        without them ffmpeg chooses by the file's extension. */
    bool makeMedia (const juce::File& file, const Programme& programme, const juce::StringArray& outputOptions = {});

    /** AAC at 192 kb/s: what most media of the tests are encoded with. */
    inline const juce::StringArray aac192 { "-c:a", "aac", "-b:a", "192k" };

    /** A finished (VOD) HLS rendition of the programme: the playlist and its MPEG-TS segments
        (seg000.ts, ...) beside it, encoded with `encoding`. */
    bool makeHlsVod (const juce::File& playlist, const Programme& programme, double segmentSeconds,
                     const juce::StringArray& encoding = aac192);

    /** A static DASH presentation of the programme in folder (manifest.mpd, init-stream0.m4s,
        chunk-stream0-0000N.m4s), by segment template with or without a timeline. */
    bool makeDashVod (const juce::File& folder, const Programme& programme, double segmentSeconds, bool useTimeline,
                      const juce::StringArray& encoding = aac192);

    /** The command line of an ffmpeg that writes the programme at real-time pace as a live DASH
        presentation into folder (manifest.mpd, a sliding window of `windowSegments` segments
        by template and timeline, AAC at 192 kb/s): for a process of the test's own. */
    juce::StringArray liveDashCommand (const juce::File& folder, const Programme& programme, double segmentSeconds,
                                       int windowSegments);

    /** Decodes the parts, converts each to a sample rate and channel layout, and writes them
        one after the other into a 32-bit float WAV file. */
    bool joinConverted (const juce::Array<juce::File>& parts, int sampleRate, const juce::String& layout, const juce::File& wav);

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
        double truePeak = 0.0;     // dBTP, to 0.1 (oversampled to 192 kHz)
    };

    /** Measures input with ffmpeg; inputOptions go before "-i" (e.g. "-re", or "-t" for a live input).
        From fromFrame on only, when it is not 0: ffmpeg cuts the decoded audio there, to the frame. */
    bool measureWithFfmpeg (const juce::String& input, Reference& reference, const juce::StringArray& inputOptions = {},
                            uint64_t fromFrame = 0);

    /** Measures the part of input from startSeconds to endSeconds of its timestamps with ffmpeg
        (endSeconds 0: to its end): a cut of the decoded audio, measured as a file of its own. */
    bool measureCutWithFfmpeg (const juce::String& input, double startSeconds, double endSeconds, Reference& reference,
                               const juce::StringArray& inputOptions = {});

    /** ffmpeg's ebur128 true peak (oversampled to 192 kHz; printed to 0.1 dB) of interleaved
        32-bit float audio, written for it into dir. */
    bool measureTruePeakWithFfmpeg (const juce::File& dir, const std::vector<float>& interleaved, int sampleRate, int channels,
                                    double& truePeakDb);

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
