#pragma once

#include "AnalyzerFeed.h"
#include "DecoderSession.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class LoudnessAnalyzer;
struct FFmpegFunctions;
struct FFmpegLayout;
struct AVCodecContext;
struct AVFormatContext;
struct AVIOContext;
struct AVFrame;
struct AVPacket;
struct SwrContext;

/** Whether an FFmpeg error code is an HTTP error status. */
bool isHttpErrorCode (int code) noexcept;

//==============================================================================
/** One input opened with FFmpeg on a decoder's worker thread: its audio stream is decoded and
    every frame goes to an AnalyzerFeed. Blocking calls give way to the session's stop request
    through FFmpeg's interrupt callback. Worker thread only.
*/
class FFmpegAudioInput
{
public:
    enum class Failure { none, openFailed, noStreamInfo, noAudioStream, codecContextFailed, codecOpenFailed,
                         packetFrameFailed };

    struct OpenResult
    {
        Failure failure = Failure::none;
        int code = 0;
        explicit operator bool() const noexcept { return failure == Failure::none; }
    };

    /** Demuxer options (key, value) and, optionally, a demuxer to use instead of probing. */
    struct Options
    {
        std::vector<std::pair<std::string, std::string>> dictionary;
        const char* inputFormat = nullptr;
        /** When not 0, what the demuxer may read to open its header, the dictionary's "probesize"
            applying from there to finding the streams. MPEG-TS keeps a seek-back buffer of the
            header's probe size for as long as the input lives, filled as the input streams through. */
        int64_t headerProbeBytes = 0;
    };

    enum class Step { decoded, endOfInput, readError, stopped };

    /** Bytes an input is opened on instead of a name, read on the worker thread. */
    class ByteSource
    {
    public:
        virtual ~ByteSource() = default;

        /** Copies up to size bytes into buffer; 0 at the end of the input. */
        virtual int read (uint8_t* buffer, int size) = 0;

        /** A source that can seek is asked with FFmpeg's whence (AVSEEK_SIZE included) and
            answers the new position, or -1 where it cannot go. */
        virtual bool canSeek() const noexcept                   { return false; }
        virtual int64_t seek (int64_t /*offset*/, int /*whence*/) { return -1; }

        /** An audio packet read from the bytes at position, with its timestamp in seconds. */
        virtual void audioPacketRead (int64_t /*position*/, double /*seconds*/) {}
    };

    FFmpegAudioInput (const FFmpegFunctions& functions, const FFmpegLayout& layout, DecoderSession& session,
                      AnalyzerFeed& feed);
    ~FFmpegAudioInput();

    /** Opens url and its best audio stream; sets the feed's format from the codec parameters
        when the feed has none yet and they give one. */
    OpenResult open (const std::string& url, const Options& options);

    /** Opens the bytes of source, which must outlive the input, the same way. No name is
        opened: a demuxer is chosen from the bytes within the options' format whitelist. */
    OpenResult open (ByteSource& source, const Options& options);

    /** Whether the opened input has a known duration (a recorded programme). */
    bool hasKnownDuration() const noexcept;
    /** The known duration in seconds, 0 when there is none. */
    double getDurationSeconds() const noexcept;

    /** Goes to seconds into the programme; audio before it is then skipped sample-exactly.
        False when the input cannot seek there. */
    bool seekTo (double seconds);

    /** Reads one packet and measures what it decodes to. errorCode receives a read error. */
    Step step (int& errorCode);

    /** Sends the end of input to the codec and measures the frames it still holds. */
    bool drain();

    void close();

private:
    static int interruptCallback (void* session);
    static int readCallback (void* source, uint8_t* buffer, int size);
    static int64_t seekCallback (void* source, int64_t offset, int whence);
    OpenResult openInput (const char* url, const Options& options);
    void freeIoContext();
    bool receiveFrames();
    int samplesToSkip (const AVFrame* frame) noexcept;
    /** The frame's timestamp on the input's media timeline; NaN without one. */
    double secondsOf (const AVFrame* frame) const noexcept;

    const FFmpegFunctions& ff;
    const FFmpegLayout& layout;
    DecoderSession& session;
    AnalyzerFeed& feed;

    AVFormatContext* formatContext = nullptr;
    AVIOContext* ioContext = nullptr;   // ours when opened on bytes; FFmpeg never frees it
    AVCodecContext* codecContext = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    int audioStreamIndex = -1;
    ByteSource* byteSource = nullptr;   // when opened on bytes
    double skipUntilSeconds = 0.0;   // programme time before which decoded audio is dropped

    JUCE_DECLARE_NON_COPYABLE (FFmpegAudioInput)
};

/** Whether FFmpeg reaches url over the network (anything but a path or a file: URL). */
bool isNetworkUrl (const std::string& url);
