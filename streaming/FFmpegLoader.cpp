#include "FFmpegLoader.h"

#include <dlfcn.h>

namespace
{
    FFmpegLayout headerLayout()
    {
        FFmpegLayout l;
        l.avformatMajor = LIBAVFORMAT_VERSION_MAJOR;
        l.avcodecMajor = LIBAVCODEC_VERSION_MAJOR;
        l.avutilMajor = LIBAVUTIL_VERSION_MAJOR;
        l.codecParSampleRate = offsetof (AVCodecParameters, sample_rate);
        l.codecParChannels = offsetof (AVCodecParameters, ch_layout) + offsetof (AVChannelLayout, nb_channels);
        l.streamIndex = offsetof (AVStream, index);
        l.streamCodecPar = offsetof (AVStream, codecpar);
        l.streamDiscard = offsetof (AVStream, discard);
        l.formatNbStreams = offsetof (AVFormatContext, nb_streams);
        l.formatStreams = offsetof (AVFormatContext, streams);
        l.formatInterruptCallback = offsetof (AVFormatContext, interrupt_callback);
        l.formatStartTime = offsetof (AVFormatContext, start_time);
        l.formatDuration = offsetof (AVFormatContext, duration);
        l.formatPb = offsetof (AVFormatContext, pb);
        l.formatProbeSize = offsetof (AVFormatContext, probesize);
        l.ioBuffer = offsetof (AVIOContext, buffer);
        l.streamTimeBase = offsetof (AVStream, time_base);
        l.streamStartTime = offsetof (AVStream, start_time);
        l.frameBestEffortTimestamp = offsetof (AVFrame, best_effort_timestamp);
        l.packetStreamIndex = offsetof (AVPacket, stream_index);
        l.packetPts = offsetof (AVPacket, pts);
        l.packetPos = offsetof (AVPacket, pos);
        l.frameData = offsetof (AVFrame, data);
        l.frameExtendedData = offsetof (AVFrame, extended_data);
        l.frameNbSamples = offsetof (AVFrame, nb_samples);
        l.frameFormat = offsetof (AVFrame, format);
        l.frameSampleRate = offsetof (AVFrame, sample_rate);
        l.frameChannels = offsetof (AVFrame, ch_layout) + offsetof (AVChannelLayout, nb_channels);
        return l;
    }

    static_assert (sizeof (AVDiscard) == sizeof (int));
    static_assert (AV_NUM_DATA_POINTERS == FFmpegLayout::numDataPointers);

    // Linux file names, newest major first, unversioned last.
    constexpr const char* avformatNames[]   = { "libavformat.so.62", "libavformat.so.61", "libavformat.so.60",
                                                "libavformat.so.59", "libavformat.so" };
    constexpr const char* avcodecNames[]    = { "libavcodec.so.62", "libavcodec.so.61", "libavcodec.so.60",
                                                "libavcodec.so.59", "libavcodec.so" };
    constexpr const char* avutilNames[]     = { "libavutil.so.60", "libavutil.so.59", "libavutil.so.58",
                                                "libavutil.so.57", "libavutil.so" };
    constexpr const char* swresampleNames[] = { "libswresample.so.6", "libswresample.so.5", "libswresample.so.4",
                                                "libswresample.so" };

    struct LibraryInfo
    {
        const char* const* names;
        int count;
        const char* versionSymbol;
    };

    constexpr LibraryInfo libraryInfos[] = {
        { avformatNames,   (int) std::size (avformatNames),   "avformat_version" },
        { avcodecNames,    (int) std::size (avcodecNames),    "avcodec_version" },
        { avutilNames,     (int) std::size (avutilNames),     "avutil_version" },
        { swresampleNames, (int) std::size (swresampleNames), "swresample_version" },
    };

    /** Major version reported by an opened library, -1 when it does not tell. */
    int majorVersionOf (void* handle, const char* versionSymbol)
    {
        using VersionFunction = unsigned (*)();
        auto* fn = reinterpret_cast<VersionFunction> (::dlsym (handle, versionSymbol));
        return fn != nullptr ? (int) (fn() >> 16) : -1;
    }

    /** Whether a library of this major can be used: its structures must have a known layout.
        libswresample is handed channel layouts of this build's headers, so its major must be
        theirs. */
    bool isKnownMajor (FFmpegLoader::Library library, int major)
    {
        if (library == FFmpegLoader::Library::swresample)
            return major == LIBSWRESAMPLE_VERSION_MAJOR;

        for (const auto& layout : FFmpegLayout::getKnownLayouts())
        {
            switch (library)
            {
                case FFmpegLoader::Library::avformat: if (layout.avformatMajor == major) return true; break;
                case FFmpegLoader::Library::avcodec:  if (layout.avcodecMajor == major)  return true; break;
                case FFmpegLoader::Library::avutil:   if (layout.avutilMajor == major)   return true; break;
                case FFmpegLoader::Library::swresample: break;
            }
        }
        return false;
    }

    template <typename Entry>
    void resolve (void* handle, const char* name, Entry& entry)
    {
        entry = reinterpret_cast<Entry> (::dlsym (handle, name));
    }
}

//==============================================================================
const std::vector<FFmpegLayout>& FFmpegLayout::getKnownLayouts()
{
    // Only the layout of the headers this build was compiled against is known for certain.
    static const std::vector<FFmpegLayout> layouts { headerLayout() };
    return layouts;
}

const FFmpegLayout* FFmpegLayout::find (int avformat, int avcodec, int avutil)
{
    for (const auto& layout : getKnownLayouts())
        if (layout.avformatMajor == avformat && layout.avcodecMajor == avcodec && layout.avutilMajor == avutil)
            return &layout;
    return nullptr;
}

AVStream* FFmpegLayout::streamOf (const AVFormatContext* f, unsigned i) const noexcept
{
    if (f == nullptr || i >= numStreamsOf (f))
        return nullptr;
    auto** streams = read<AVStream**> (f, formatStreams);
    return streams != nullptr ? streams[i] : nullptr;
}

void FFmpegLayout::setInterruptCallback (AVFormatContext* f, int (*callback) (void*), void* opaque) const noexcept
{
    write (f, formatInterruptCallback, callback);
    write (f, formatInterruptCallback + sizeof (callback), opaque);
}

const uint8_t* const* FFmpegLayout::planesOf (const AVFrame* f) const noexcept
{
    if (auto** extended = read<uint8_t**> (f, frameExtendedData); extended != nullptr)
        return extended;
    return reinterpret_cast<const uint8_t* const*> (reinterpret_cast<const char*> (f) + frameData);
}

int FFmpegLayout::numPlanesOf (const AVFrame* f, bool planar) const noexcept
{
    const int channels = channelsOf (f);
    if (channels <= 0)
        return 0;

    int planes = planar ? channels : 1;
    // Only a separate extended-data array holds more than the frame's fixed pointers.
    const auto* fixed = reinterpret_cast<const uint8_t* const*> (reinterpret_cast<const char*> (f) + frameData);
    if (const auto* extended = read<uint8_t**> (f, frameExtendedData); extended == nullptr || extended == fixed)
        planes = juce::jmin (planes, numDataPointers);
    return planes;
}

//==============================================================================
namespace FFmpegLoader
{
juce::StringArray buildBundlePriorityNames (const juce::String& directory, const char* const* names, int count,
                                            bool withBareNames)
{
    juce::StringArray candidates;
    if (directory.isNotEmpty())
        for (int i = 0; i < count; ++i)
            candidates.add (directory.trimCharactersAtEnd ("/") + "/" + names[i]);
    if (withBareNames)
        for (int i = 0; i < count; ++i)
            candidates.add (names[i]);
    return candidates;
}

Libraries::Libraries (SearchPaths searchPaths) : paths (std::move (searchPaths)) {}

juce::StringArray Libraries::getCandidates (Library library) const
{
    const auto& info = libraryInfos[(size_t) library];
    return buildBundlePriorityNames (paths.directory, info.names, info.count, paths.useSystemSearch);
}

juce::String Libraries::getOpenedPath (Library library) const
{
    return openedPaths[(size_t) library];
}

std::string Libraries::getVersionString() const
{
    return loaded ? "loaded (dynamic)" : "not loaded";
}

bool Libraries::tryLoad()
{
    if (loaded)
        return true;

    std::array<int, 4> majors { -1, -1, -1, -1 };

    for (size_t i = 0; i < handles.size(); ++i)
    {
        const auto library = (Library) i;
        if (handles[i] != nullptr)
        {
            majors[i] = majorVersionOf (handles[i], libraryInfos[i].versionSymbol);
            continue;
        }

        for (const auto& candidate : getCandidates (library))
        {
            void* handle = ::dlopen (candidate.toRawUTF8(), RTLD_NOW);
            if (handle == nullptr)
                continue;

            const int major = majorVersionOf (handle, libraryInfos[i].versionSymbol);
            if (! isKnownMajor (library, major))
            {
                // Its structures would be read by a layout that does not match: never use it.
                ::dlclose (handle);
                continue;
            }

            handles[i] = handle;
            openedPaths[i] = candidate;
            majors[i] = major;
            break;
        }
    }

    for (auto* handle : handles)
        if (handle == nullptr)
            return false;

    const auto* matchingLayout = FFmpegLayout::find (majors[0], majors[1], majors[2]);
    if (matchingLayout == nullptr)
        return false;

    auto* avformat = handles[0];
    auto* avcodec = handles[1];
    auto* avutil = handles[2];
    auto* swresample = handles[3];
    auto& f = functions;

    resolve (avformat, "avformat_open_input", f.avformat_open_input);
    resolve (avformat, "avformat_find_stream_info", f.avformat_find_stream_info);
    resolve (avformat, "avformat_close_input", f.avformat_close_input);
    resolve (avformat, "avformat_alloc_context", f.avformat_alloc_context);
    resolve (avformat, "av_find_best_stream", f.av_find_best_stream);
    resolve (avformat, "av_read_frame", f.av_read_frame);
    resolve (avformat, "avformat_network_init", f.avformat_network_init);
    resolve (avformat, "avformat_network_deinit", f.avformat_network_deinit);
    resolve (avformat, "av_find_input_format", f.av_find_input_format);
    resolve (avformat, "avformat_seek_file", f.avformat_seek_file);
    resolve (avformat, "avio_alloc_context", f.avio_alloc_context);
    resolve (avformat, "avio_context_free", f.avio_context_free);

    if (f.avformat_network_init != nullptr)
        f.avformat_network_init();

    resolve (avcodec, "avcodec_alloc_context3", f.avcodec_alloc_context3);
    resolve (avcodec, "avcodec_free_context", f.avcodec_free_context);
    resolve (avcodec, "avcodec_parameters_to_context", f.avcodec_parameters_to_context);
    resolve (avcodec, "avcodec_open2", f.avcodec_open2);
    resolve (avcodec, "avcodec_send_packet", f.avcodec_send_packet);
    resolve (avcodec, "avcodec_receive_frame", f.avcodec_receive_frame);
    resolve (avcodec, "av_packet_alloc", f.av_packet_alloc);
    resolve (avcodec, "av_packet_free", f.av_packet_free);
    resolve (avcodec, "av_packet_unref", f.av_packet_unref);
    resolve (avutil, "av_frame_alloc", f.av_frame_alloc);
    resolve (avutil, "av_frame_free", f.av_frame_free);
    resolve (avutil, "av_frame_unref", f.av_frame_unref);
    resolve (avutil, "av_dict_set", f.av_dict_set);
    resolve (avutil, "av_dict_free", f.av_dict_free);
    resolve (avutil, "av_log_set_level", f.av_log_set_level);
    resolve (avutil, "av_log_set_callback", f.av_log_set_callback);
    resolve (avutil, "av_channel_layout_default", f.av_channel_layout_default);
    resolve (avutil, "av_malloc", f.av_malloc);
    resolve (avutil, "av_freep", f.av_freep);

    if (f.av_log_set_level != nullptr)
        f.av_log_set_level (AV_LOG_ERROR);

    resolve (swresample, "swr_alloc", f.swr_alloc);
    resolve (swresample, "swr_init", f.swr_init);
    resolve (swresample, "swr_free", f.swr_free);
    resolve (swresample, "swr_convert", f.swr_convert);
    resolve (swresample, "swr_alloc_set_opts2", f.swr_alloc_set_opts2);
    resolve (swresample, "swr_get_out_samples", f.swr_get_out_samples);

    layout = matchingLayout;
    loaded = f.avformat_open_input != nullptr && f.avformat_find_stream_info != nullptr
          && f.avformat_close_input != nullptr && f.av_find_best_stream != nullptr
          && f.av_read_frame != nullptr && f.avcodec_alloc_context3 != nullptr
          && f.avcodec_open2 != nullptr && f.avcodec_send_packet != nullptr
          && f.avcodec_receive_frame != nullptr && f.av_packet_alloc != nullptr
          && f.av_frame_alloc != nullptr
          // Streams that change format mid-way are converted: a library without the
          // resampler would measure them wrong.
          && f.swr_alloc_set_opts2 != nullptr && f.swr_init != nullptr && f.swr_free != nullptr
          && f.swr_convert != nullptr && f.swr_get_out_samples != nullptr
          && f.av_channel_layout_default != nullptr
          // Inputs fed from memory (DASH segments) read through an I/O context of their own.
          && f.avio_alloc_context != nullptr && f.avio_context_free != nullptr
          && f.av_malloc != nullptr && f.av_freep != nullptr;
    return loaded;
}

//==============================================================================
juce::File getBundledLibraryDirectory()
{
    return juce::File::getSpecialLocation (juce::File::currentExecutableFile).getParentDirectory().getChildFile ("lib");
}

Libraries& getDefaultLibraries()
{
    static Libraries libraries ({ getBundledLibraryDirectory().getFullPathName(), true });
    return libraries;
}

bool tryLoad()                          { return getDefaultLibraries().tryLoad(); }
bool isAvailable()                      { return getDefaultLibraries().isAvailable(); }
const FFmpegFunctions* getFunctions()   { return getDefaultLibraries().getFunctions(); }
const FFmpegLayout* getLayout()         { return getDefaultLibraries().getLayout(); }
std::string getVersionString()          { return getDefaultLibraries().getVersionString(); }
}
