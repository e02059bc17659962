#pragma once

#include <juce_core/juce_core.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

// Only the types and declarations: nothing is linked against FFmpeg, every call goes
// through FFmpegFunctions, filled at run time.
extern "C"
{
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
#include <libavutil/avutil.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libswresample/swresample.h>
}

/** The FFmpeg entry points, resolved by name at run time. Entries are null before a
    successful load and whenever the library lacks the symbol; the optional ones must be
    tested before every call.
*/
struct FFmpegFunctions
{
    decltype (&::avformat_open_input)            avformat_open_input            = nullptr; //  0 required
    decltype (&::avformat_find_stream_info)      avformat_find_stream_info      = nullptr; //  1 required
    decltype (&::avformat_close_input)           avformat_close_input           = nullptr; //  2 required
    decltype (&::avformat_alloc_context)         avformat_alloc_context         = nullptr; //  3
    decltype (&::av_find_best_stream)            av_find_best_stream            = nullptr; //  4 required
    decltype (&::av_read_frame)                  av_read_frame                  = nullptr; //  5 required
    decltype (&::avformat_network_init)          avformat_network_init          = nullptr; //  6
    decltype (&::avformat_network_deinit)        avformat_network_deinit        = nullptr; //  7
    decltype (&::av_find_input_format)           av_find_input_format           = nullptr; //  8
    decltype (&::avcodec_alloc_context3)         avcodec_alloc_context3         = nullptr; //  9 required
    decltype (&::avcodec_free_context)           avcodec_free_context           = nullptr; // 10
    decltype (&::avcodec_parameters_to_context)  avcodec_parameters_to_context  = nullptr; // 11
    decltype (&::avcodec_open2)                  avcodec_open2                  = nullptr; // 12 required
    decltype (&::avcodec_send_packet)            avcodec_send_packet            = nullptr; // 13 required
    decltype (&::avcodec_receive_frame)          avcodec_receive_frame          = nullptr; // 14 required
    decltype (&::av_packet_alloc)                av_packet_alloc                = nullptr; // 15 required
    decltype (&::av_packet_free)                 av_packet_free                 = nullptr; // 16
    decltype (&::av_packet_unref)                av_packet_unref                = nullptr; // 17
    decltype (&::av_frame_alloc)                 av_frame_alloc                 = nullptr; // 18 required
    decltype (&::av_frame_free)                  av_frame_free                  = nullptr; // 19
    decltype (&::av_frame_unref)                 av_frame_unref                 = nullptr; // 20
    decltype (&::av_dict_set)                    av_dict_set                    = nullptr; // 21
    decltype (&::av_dict_free)                   av_dict_free                   = nullptr; // 22
    decltype (&::av_log_set_level)               av_log_set_level               = nullptr; // 23
    decltype (&::av_log_set_callback)            av_log_set_callback            = nullptr; // 24
    decltype (&::swr_alloc)                      swr_alloc                      = nullptr; // 25
    decltype (&::swr_init)                       swr_init                       = nullptr; // 26 required
    decltype (&::swr_free)                       swr_free                       = nullptr; // 27 required
    decltype (&::swr_convert)                    swr_convert                    = nullptr; // 28 required
    decltype (&::swr_alloc_set_opts2)            swr_alloc_set_opts2            = nullptr; // 29 required
    decltype (&::swr_get_out_samples)            swr_get_out_samples            = nullptr; // 30 required
    decltype (&::av_channel_layout_default)      av_channel_layout_default      = nullptr; // 31 required
    decltype (&::avformat_seek_file)             avformat_seek_file             = nullptr; // 32
    decltype (&::avio_alloc_context)             avio_alloc_context             = nullptr; // 33 required
    decltype (&::avio_context_free)              avio_context_free              = nullptr; // 34 required
    decltype (&::av_malloc)                      av_malloc                      = nullptr; // 35 required
    decltype (&::av_freep)                       av_freep                       = nullptr; // 36 required
};

/** Where the fields this system reads and writes sit in FFmpeg's structures, for one set of
    library major versions. FFmpeg changes its structure layouts between majors, so a field is
    only ever reached through the layout of the majors actually loaded; majors without a known
    layout are never loaded.
*/
struct FFmpegLayout
{
    int avformatMajor = 0;
    int avcodecMajor  = 0;
    int avutilMajor   = 0;

    // Byte offsets.
    size_t codecParSampleRate = 0;       // AVCodecParameters: int sample_rate
    size_t codecParChannels = 0;         // AVCodecParameters: int ch_layout.nb_channels
    size_t streamIndex = 0;              // AVStream: int index
    size_t streamCodecPar = 0;           // AVStream: AVCodecParameters* codecpar
    size_t streamDiscard = 0;            // AVStream: enum AVDiscard discard
    size_t formatNbStreams = 0;          // AVFormatContext: unsigned nb_streams
    size_t formatStreams = 0;            // AVFormatContext: AVStream** streams
    size_t formatInterruptCallback = 0;  // AVFormatContext: AVIOInterruptCB interrupt_callback
    size_t formatStartTime = 0;          // AVFormatContext: int64_t start_time
    size_t formatDuration = 0;           // AVFormatContext: int64_t duration
    size_t formatPb = 0;                 // AVFormatContext: AVIOContext* pb
    size_t formatProbeSize = 0;          // AVFormatContext: int64_t probesize
    size_t ioBuffer = 0;                 // AVIOContext: unsigned char* buffer
    size_t streamTimeBase = 0;           // AVStream: AVRational time_base
    size_t streamStartTime = 0;          // AVStream: int64_t start_time
    size_t frameBestEffortTimestamp = 0; // AVFrame: int64_t best_effort_timestamp
    size_t packetStreamIndex = 0;        // AVPacket: int stream_index
    size_t packetPts = 0;                // AVPacket: int64_t pts
    size_t packetPos = 0;                // AVPacket: int64_t pos
    size_t frameData = 0;                // AVFrame: uint8_t* data[8]
    size_t frameExtendedData = 0;        // AVFrame: uint8_t** extended_data
    size_t frameNbSamples = 0;           // AVFrame: int nb_samples
    size_t frameFormat = 0;              // AVFrame: int format
    size_t frameSampleRate = 0;          // AVFrame: int sample_rate
    size_t frameChannels = 0;            // AVFrame: int ch_layout.nb_channels

    static constexpr int numDataPointers = 8;

    /** The layouts this build knows: the one of the headers it was compiled against. */
    static const std::vector<FFmpegLayout>& getKnownLayouts();

    /** The known layout for these majors, or null. */
    static const FFmpegLayout* find (int avformatMajor, int avcodecMajor, int avutilMajor);

    int sampleRateOf (const AVCodecParameters* p) const noexcept     { return read<int> (p, codecParSampleRate); }
    int channelsOf (const AVCodecParameters* p) const noexcept       { return read<int> (p, codecParChannels); }

    int indexOf (const AVStream* s) const noexcept                   { return read<int> (s, streamIndex); }
    AVCodecParameters* codecParOf (const AVStream* s) const noexcept { return read<AVCodecParameters*> (s, streamCodecPar); }
    void setDiscard (AVStream* s, int discard) const noexcept        { write (s, streamDiscard, discard); }

    unsigned numStreamsOf (const AVFormatContext* f) const noexcept  { return read<unsigned> (f, formatNbStreams); }
    int64_t startTimeOf (const AVFormatContext* f) const noexcept    { return read<int64_t> (f, formatStartTime); }
    int64_t durationOf (const AVFormatContext* f) const noexcept     { return read<int64_t> (f, formatDuration); }
    AVRational timeBaseOf (const AVStream* s) const noexcept         { return read<AVRational> (s, streamTimeBase); }
    int64_t startTimeOf (const AVStream* s) const noexcept           { return read<int64_t> (s, streamStartTime); }
    int64_t timestampOf (const AVFrame* f) const noexcept            { return read<int64_t> (f, frameBestEffortTimestamp); }
    /** Stream i of a format context, null when i is out of range. */
    AVStream* streamOf (const AVFormatContext* f, unsigned i) const noexcept;
    void setInterruptCallback (AVFormatContext* f, int (*callback) (void*), void* opaque) const noexcept;
    void setIoContext (AVFormatContext* f, AVIOContext* io) const noexcept   { write (f, formatPb, io); }
    int64_t probeSizeOf (const AVFormatContext* f) const noexcept    { return read<int64_t> (f, formatProbeSize); }
    void setProbeSize (AVFormatContext* f, int64_t bytes) const noexcept     { write (f, formatProbeSize, bytes); }
    /** The I/O context's current buffer, which FFmpeg may have replaced since it was allocated. */
    unsigned char** bufferOf (AVIOContext* io) const noexcept  { return reinterpret_cast<unsigned char**> (reinterpret_cast<char*> (io) + ioBuffer); }

    int streamIndexOf (const AVPacket* p) const noexcept             { return read<int> (p, packetStreamIndex); }
    int64_t ptsOf (const AVPacket* p) const noexcept                 { return read<int64_t> (p, packetPts); }
    int64_t positionOf (const AVPacket* p) const noexcept            { return read<int64_t> (p, packetPos); }

    int numSamplesOf (const AVFrame* f) const noexcept               { return read<int> (f, frameNbSamples); }
    int formatOf (const AVFrame* f) const noexcept                   { return read<int> (f, frameFormat); }
    int sampleRateOf (const AVFrame* f) const noexcept               { return read<int> (f, frameSampleRate); }
    int channelsOf (const AVFrame* f) const noexcept                 { return read<int> (f, frameChannels); }
    /** The frame's plane pointers: its extended data (one per channel for planar audio),
        else its fixed array of numDataPointers entries. */
    const uint8_t* const* planesOf (const AVFrame* f) const noexcept;
    /** How many entries planesOf() may be indexed with for this frame. */
    int numPlanesOf (const AVFrame* f, bool planar) const noexcept;

    template <typename T>
    static T read (const void* object, size_t offset) noexcept
    {
        T value {};
        std::memcpy (&value, static_cast<const char*> (object) + offset, sizeof (T));
        return value;
    }

    template <typename T>
    static void write (void* object, size_t offset, T value) noexcept
    {
        std::memcpy (static_cast<char*> (object) + offset, &value, sizeof (T));
    }
};

/** Finds and opens the FFmpeg libraries at run time and resolves FFmpegFunctions.

    The namespace functions work on one process-wide set of libraries. A Libraries object is
    one such set with its own search rules; the process-wide one looks in the "lib" folder
    beside the executable first, then through the dynamic loader's own search.
*/
namespace FFmpegLoader
{
    enum class Library { avformat = 0, avcodec, avutil, swresample };

    /** Where one set of libraries is looked for. */
    struct SearchPaths
    {
        juce::String directory;      // tried first; empty: no directory candidates
        bool useSystemSearch = true; // then the bare file names through the dynamic loader
    };

    /** One set of opened FFmpeg libraries and its resolved functions. The loading path must
        not run on two threads at once; once loaded, everything is only read.
    */
    class Libraries
    {
    public:
        explicit Libraries (SearchPaths paths);

        bool tryLoad();
        bool isAvailable() const noexcept                   { return loaded; }
        const FFmpegFunctions* getFunctions() const noexcept { return &functions; }
        /** The layout of the loaded majors; null until loaded. */
        const FFmpegLayout* getLayout() const noexcept      { return layout; }
        std::string getVersionString() const;

        /** The candidate that opened a library, empty while it is not open. */
        juce::String getOpenedPath (Library library) const;

        /** The candidates of one library, in the order tried. */
        juce::StringArray getCandidates (Library library) const;

    private:
        SearchPaths paths;
        bool loaded = false;
        std::array<void*, 4> handles {};
        std::array<juce::String, 4> openedPaths;
        FFmpegFunctions functions;
        const FFmpegLayout* layout = nullptr;

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Libraries)
    };

    /** The process-wide set. */
    Libraries& getDefaultLibraries();

    /** The application's own library folder: "lib" beside the executable. */
    juce::File getBundledLibraryDirectory();

    bool tryLoad();
    bool isAvailable();
    const FFmpegFunctions* getFunctions();
    /** Layout of the process-wide loaded majors; null until loaded. */
    const FFmpegLayout* getLayout();
    std::string getVersionString();

    /** Candidate paths of one library: for each file name (newest major first, unversioned
        last) the directory plus "/" plus the name, then (optionally) every bare name. */
    juce::StringArray buildBundlePriorityNames (const juce::String& directory, const char* const* names,
                                                int count, bool withBareNames = true);
}
