#include "streaming/FFmpegLoader.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

using FFmpegLoader::Library;
using FFmpegLoader::Libraries;

namespace
{
    const std::pair<Library, const char*> systemLibraries[] = {
        { Library::avformat,   "libavformat.so." },
        { Library::avcodec,    "libavcodec.so." },
        { Library::avutil,     "libavutil.so." },
        { Library::swresample, "libswresample.so." },
    };

    /** The installed library a bare name resolves to, found through the process-wide load. */
    juce::File installedLibrary (Library library)
    {
        Libraries probe ({ {}, true });
        EXPECT_TRUE (probe.tryLoad());
        const auto name = probe.getOpenedPath (library);
        for (const auto* dir : { "/usr/lib/x86_64-linux-gnu", "/lib/x86_64-linux-gnu", "/usr/lib" })
            if (auto f = juce::File (dir).getChildFile (name); f.exists())
                return f;
        return {};
    }

    void linkInto (const juce::File& dir, Library library, const juce::String& asName = {})
    {
        const auto target = installedLibrary (library);
        ASSERT_TRUE (target.exists());
        const auto name = asName.isNotEmpty() ? asName : target.getFileName();
        ASSERT_TRUE (target.createSymbolicLink (dir.getChildFile (name), true));
    }
}

TEST (FFmpegLoaderTest, CandidatesGoNewestFirstDirectoryBeforeBareNames)
{
    Libraries libraries ({ "/opt/app/lib", true });
    const auto avformat = libraries.getCandidates (Library::avformat);
    EXPECT_EQ (avformat, juce::StringArray ({ "/opt/app/lib/libavformat.so.62", "/opt/app/lib/libavformat.so.61",
                                              "/opt/app/lib/libavformat.so.60", "/opt/app/lib/libavformat.so.59",
                                              "/opt/app/lib/libavformat.so", "libavformat.so.62", "libavformat.so.61",
                                              "libavformat.so.60", "libavformat.so.59", "libavformat.so" }));
    EXPECT_EQ (libraries.getCandidates (Library::avutil)[0], "/opt/app/lib/libavutil.so.60");
    EXPECT_EQ (libraries.getCandidates (Library::avutil)[4], "/opt/app/lib/libavutil.so");
    EXPECT_EQ (libraries.getCandidates (Library::swresample).size(), 8);
    EXPECT_EQ (libraries.getCandidates (Library::swresample)[7], "libswresample.so");

    EXPECT_EQ (Libraries ({ {}, true }).getCandidates (Library::avcodec).size(), 5);
    EXPECT_EQ (Libraries ({ "/x", false }).getCandidates (Library::avcodec).size(), 5);
    EXPECT_EQ (FFmpegLoader::getBundledLibraryDirectory().getFileName(), "lib");
    EXPECT_EQ (FFmpegLoader::getBundledLibraryDirectory().getParentDirectory(),
               juce::File::getSpecialLocation (juce::File::currentExecutableFile).getParentDirectory());
}

TEST (FFmpegLoaderTest, ProcessWideLoadResolvesTheTable)
{
    ASSERT_TRUE (FFmpegLoader::tryLoad());
    EXPECT_TRUE (FFmpegLoader::isAvailable());
    EXPECT_TRUE (FFmpegLoader::tryLoad());
    EXPECT_EQ (FFmpegLoader::getVersionString(), "loaded (dynamic)");

    const auto* f = FFmpegLoader::getFunctions();
    const void* entries[] = {
        (void*) f->avformat_open_input, (void*) f->avformat_find_stream_info, (void*) f->avformat_close_input,
        (void*) f->avformat_alloc_context, (void*) f->av_find_best_stream, (void*) f->av_read_frame,
        (void*) f->avformat_network_init, (void*) f->avformat_network_deinit, (void*) f->av_find_input_format,
        (void*) f->avcodec_alloc_context3, (void*) f->avcodec_free_context, (void*) f->avcodec_parameters_to_context,
        (void*) f->avcodec_open2, (void*) f->avcodec_send_packet, (void*) f->avcodec_receive_frame,
        (void*) f->av_packet_alloc, (void*) f->av_packet_free, (void*) f->av_packet_unref, (void*) f->av_frame_alloc,
        (void*) f->av_frame_free, (void*) f->av_frame_unref, (void*) f->av_dict_set, (void*) f->av_dict_free,
        (void*) f->av_log_set_level, (void*) f->av_log_set_callback, (void*) f->swr_alloc, (void*) f->swr_init,
        (void*) f->swr_free, (void*) f->swr_convert,
    };
    static_assert (sizeof (entries) / sizeof (entries[0]) == 29);
    for (auto* e : entries)
        EXPECT_NE (e, nullptr);

    // The layout is the one of the majors really loaded.
    const auto* layout = FFmpegLoader::getLayout();
    ASSERT_NE (layout, nullptr);
    EXPECT_EQ (layout->avcodecMajor, LIBAVCODEC_VERSION_MAJOR);
}

// A set of libraries where nothing loads: not available, every entry null, no crash.
TEST (FFmpegLoaderTest, NothingToLoadLeavesItUnavailable)
{
    halvarin::test::TempDir empty;
    Libraries libraries ({ empty.getFile().getFullPathName(), false });
    EXPECT_FALSE (libraries.tryLoad());
    EXPECT_FALSE (libraries.tryLoad());
    EXPECT_FALSE (libraries.isAvailable());
    EXPECT_EQ (libraries.getVersionString(), "not loaded");
    EXPECT_EQ (libraries.getLayout(), nullptr);
    EXPECT_EQ (libraries.getFunctions()->avformat_open_input, nullptr);
    EXPECT_EQ (libraries.getFunctions()->swr_alloc, nullptr);
}

// The application's own folder wins over the system's; without libswresample the load fails,
// and a later attempt succeeds once it is there.
TEST (FFmpegLoaderTest, OwnFolderFirstAndRetryAfterAFailedLoad)
{
    halvarin::test::TempDir lib ("halvarin_ownlib");
    for (auto l : { Library::avformat, Library::avcodec, Library::avutil })
        linkInto (lib.getFile(), l);

    Libraries libraries ({ lib.getFile().getFullPathName(), false });
    EXPECT_FALSE (libraries.tryLoad());
    EXPECT_EQ (libraries.getVersionString(), "not loaded");
    EXPECT_TRUE (libraries.getOpenedPath (Library::avformat).startsWith (lib.getFile().getFullPathName()));
    EXPECT_TRUE (libraries.getOpenedPath (Library::swresample).isEmpty());

    linkInto (lib.getFile(), Library::swresample);
    ASSERT_TRUE (libraries.tryLoad());
    EXPECT_EQ (libraries.getVersionString(), "loaded (dynamic)");
    for (const auto& [library, prefix] : systemLibraries)
    {
        EXPECT_TRUE (libraries.getOpenedPath (library).startsWith (lib.getFile().getFullPathName() + "/" + prefix))
            << libraries.getOpenedPath (library);
    }
}

// Only the unversioned names exist in the folder: they are found after the versioned ones.
TEST (FFmpegLoaderTest, FindsUnversionedNames)
{
    // A folder name of its own: the dynamic loader matches paths it opened before by name.
    halvarin::test::TempDir lib ("halvarin_unversioned");
    linkInto (lib.getFile(), Library::avformat, "libavformat.so");
    linkInto (lib.getFile(), Library::avcodec, "libavcodec.so");
    linkInto (lib.getFile(), Library::avutil, "libavutil.so");
    linkInto (lib.getFile(), Library::swresample, "libswresample.so");

    Libraries libraries ({ lib.getFile().getFullPathName(), false });
    ASSERT_TRUE (libraries.tryLoad());
    EXPECT_EQ (libraries.getOpenedPath (Library::avcodec), lib.getFile().getFullPathName() + "/libavcodec.so");
}

#ifdef HALVARIN_FAKE_FFMPEG_DIR
// Libraries of a major whose structure layout this build does not know are never used: the
// search goes on to the next candidate, and with none left FFmpeg is not found.
TEST (FFmpegLoaderTest, RefusesMajorsOfUnknownLayout)
{
    const juce::String fakeDir (HALVARIN_FAKE_FFMPEG_DIR);
    ASSERT_TRUE (juce::File (fakeDir).getChildFile ("libavcodec.so.61").existsAsFile());

    Libraries onlyUnknown ({ fakeDir, false });
    EXPECT_FALSE (onlyUnknown.tryLoad());
    EXPECT_TRUE (onlyUnknown.getOpenedPath (Library::avcodec).isEmpty());
    EXPECT_TRUE (onlyUnknown.getOpenedPath (Library::avformat).isEmpty());

    Libraries fallsThrough ({ fakeDir, true });
    ASSERT_TRUE (fallsThrough.tryLoad());
    EXPECT_FALSE (fallsThrough.getOpenedPath (Library::avcodec).startsWith (fakeDir));
    EXPECT_EQ (fallsThrough.getLayout()->avcodecMajor, LIBAVCODEC_VERSION_MAJOR);
}
#endif

TEST (FFmpegLoaderTest, KnownLayoutsMatchTheseHeaders)
{
    const auto* layout = FFmpegLayout::find (LIBAVFORMAT_VERSION_MAJOR, LIBAVCODEC_VERSION_MAJOR, LIBAVUTIL_VERSION_MAJOR);
    ASSERT_NE (layout, nullptr);
    EXPECT_EQ (FFmpegLayout::find (LIBAVFORMAT_VERSION_MAJOR + 1, LIBAVCODEC_VERSION_MAJOR, LIBAVUTIL_VERSION_MAJOR), nullptr);

    AVCodecParameters parameters {};
    parameters.sample_rate = 44100;
    parameters.ch_layout.nb_channels = 6;
    parameters.block_align = 4;
    EXPECT_EQ (layout->sampleRateOf (&parameters), 44100);
    EXPECT_EQ (layout->channelsOf (&parameters), 6);
}
