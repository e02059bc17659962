#include "sources/PageResolution.h"
#include "sources/SourceRegistry.h"
#include "streaming/FFmpegLoader.h"
#include "tests/support/AlsaTestDevice.h"
#include "tests/support/LocalHttpServer.h"
#include "tests/support/MediaMaker.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

using namespace halvarin::test;

namespace
{
    bool makeHls (const juce::File& playlist, double dbfs)
    {
        return makeToneMedia (playlist, dbfs, 12.0, { "-f", "hls", "-hls_time", "2", "-hls_playlist_type", "vod" });
    }

    bool makeDash (const juce::File& manifest, double dbfs)
    {
        return makeToneMedia (manifest, dbfs, 12.0, { "-f", "dash", "-seg_duration", "2" });
    }

    // Metered time runs this much faster than real time in these tests (the clock's test seam).
    constexpr double fastClock = 20.0;

    uint64_t framesMeasured (SourceRegistry& registry, int index)
    {
        return registry.getMeteringClock().getFramesMeasured (registry.getSource (index)->getAnalyzer());
    }

    // Lets the registry's metering clock run fast until every analyzer has measured enough or
    // the time runs out.
    void measure (SourceRegistry& registry, const std::vector<int>& streams, double seconds,
                  int timeoutMs = 40000)
    {
        registry.getMeteringClock().setSpeed (fastClock);
        waitUntil ([&]
        {
            for (const auto index : streams)
                if (framesMeasured (registry, index) < (uint64_t) (seconds * 48000.0))
                    return false;
            return true;
        }, timeoutMs);
    }

    struct StreamMedia
    {
        TempDir dir { "halvarin_stream_sources" };
        bool made = makeHls (dir / "hls/index.m3u8", -23.0) && makeDash (dir / "dash/manifest.mpd", -18.0);
        LocalHttpServer server { dir.getFile() };
    };
}

TEST (StreamSources, HlsDashAndDeviceMeasuredSideBySide)
{
    StreamMedia media;
    ASSERT_TRUE (media.made);
    ASSERT_TRUE (media.server.isRunning());

    AlsaTestDevice devices ({ { "Halvarin Stream Side Device", -30.0 } });
    SourceRegistry registry;
    ASSERT_TRUE (registry.isStreamingAvailable());

    const int device = registry.addDeviceSource (devices.getName (0));
    const int hls = registry.addStreamSource (media.server.url ("hls/index.m3u8"));
    const int dash = registry.addStreamSource (media.server.url ("dash/manifest.mpd"));
    ASSERT_EQ (hls, 1);
    ASSERT_EQ (dash, 2);

    EXPECT_EQ (registry.getSource (hls)->getKind(), SourceKind::Playlist);
    EXPECT_EQ (registry.getSource (dash)->getKind(), SourceKind::Manifest);
    EXPECT_TRUE (registry.getSource (hls)->isActive());
    EXPECT_EQ (registry.getSource (hls)->getName(), media.server.url ("hls/index.m3u8"));

    measure (registry, { hls, dash }, 6.0);
    // The device delivers in real time: its short-term window fills after 3 s.
    waitUntil ([&] { return std::abs (registry.getSource (device)->getAnalyzer().getReadings().shortTermLufs + 30.0) < 0.3; });

    for (auto [index, level] : { std::pair { device, -30.0 }, { hls, -23.0 }, { dash, -18.0 } })
    {
        SCOPED_TRACE (index);
        EXPECT_NEAR (registry.getSource (index)->getAnalyzer().getReadings().shortTermLufs, level, 0.3);
        EXPECT_EQ (registry.getChannelConfigString (index), "STEREO");
        EXPECT_EQ (registry.getCurrentSampleRate (index), 48000.0);
    }
}

TEST (StreamSources, NewUrlStopsTheOldDecoderAndStartsAFreshAnalyzer)
{
    StreamMedia media;
    ASSERT_TRUE (media.made);

    SourceRegistry registry;
    const int index = registry.addStreamSource (media.server.url ("hls/index.m3u8"));
    ASSERT_EQ (index, 0);
    measure (registry, { index }, 4.0);
    EXPECT_NEAR (registry.getSource (index)->getAnalyzer().getReadings().shortTermLufs, -23.0, 0.3);

    const auto* oldAnalyzer = &registry.getSource (index)->getAnalyzer();
    ASSERT_TRUE (registry.changeSourceStream (index, media.server.url ("dash/manifest.mpd")));

    const auto& source = *registry.getSource (index);
    EXPECT_NE (&source.getAnalyzer(), oldAnalyzer);
    EXPECT_EQ (source.getKind(), SourceKind::Manifest);
    EXPECT_EQ (source.getAnalyzer().getReadings().shortTermLufs, LoudnessAnalyzer::noValue);

    measure (registry, { index }, 4.0);
    EXPECT_NEAR (source.getAnalyzer().getReadings().shortTermLufs, -18.0, 0.3);
}

// The registry's clock measures exactly the stream sources that have a decoder: registered when
// the decoder starts, let go before the analyzer is replaced or destroyed.
TEST (StreamSources, TheClockMeasuresExactlyTheRunningStreams)
{
    SourceRegistry registry;
    const auto& clock = registry.getMeteringClock();
    const auto registered = [&] (int index) { return clock.contains (registry.getSource (index)->getAnalyzer()); };

    ASSERT_EQ (registry.addDeviceSource ("no such device"), 0);
    ASSERT_EQ (registry.addStreamSource ({}), 1);
    EXPECT_EQ (clock.getNumAnalyzers(), 0) << "neither a device nor a stream without URL";

    ASSERT_TRUE (registry.changeSourceStream (1, "http://127.0.0.1:9/a/index.m3u8"));
    EXPECT_TRUE (registry.getSource (1)->isActive() && registered (1));
    ASSERT_TRUE (registry.changeSourceStream (1, "http://127.0.0.1:9/a/manifest.mpd"));
    EXPECT_TRUE (registered (1));
    EXPECT_EQ (clock.getNumAnalyzers(), 1) << "the replaced analyzer was let go";

    ASSERT_EQ (registry.addStreamSource ("http://127.0.0.1:9/b/index.m3u8"), 2);
    ASSERT_TRUE (registry.changeSourceStream (0, "http://127.0.0.1:9/c/index.m3u8"));
    EXPECT_EQ (clock.getNumAnalyzers(), 3);

    ASSERT_TRUE (registry.changeSourceType (0, SourceType::Device));
    EXPECT_FALSE (registered (0));
    ASSERT_TRUE (registry.changeSourceStream (2, {}));
    EXPECT_FALSE (registered (2)) << "no URL, no decoder";
    registry.removeSource (1);
    EXPECT_EQ (clock.getNumAnalyzers(), 0);
}

// The one registry test at real-time pace: with nothing sped up, a recorded stream whose decoder
// is ahead is measured at one second of audio per second.
TEST (StreamSources, ARecordedStreamIsMeasuredAtRealTimePace)
{
    StreamMedia media;
    ASSERT_TRUE (media.made);

    SourceRegistry registry;
    const int index = registry.addStreamSource (media.server.url ("hls/index.m3u8"));
    ASSERT_EQ (index, 0);
    ASSERT_TRUE (waitUntil ([&] { return registry.getSource (index)->getAnalyzer().getFifoFrameCount() > 48000u * 3 / 2; }));

    const auto framesBefore = framesMeasured (registry, index);
    const auto start = juce::Time::getMillisecondCounterHiRes();
    juce::Thread::sleep (2000);
    const auto measured = (double) (framesMeasured (registry, index) - framesBefore) / 48000.0;
    const auto elapsed = (juce::Time::getMillisecondCounterHiRes() - start) / 1000.0;

    EXPECT_NEAR (measured, elapsed, 0.08);
}

// RESET of a recorded stream whose decoder is ahead (by the clock's backlog) restarts the measurement
// and keeps the audio waiting: what is measured after it is exactly the rest of the programme,
// frame for frame as ffmpeg cuts it at that point, and reads what ffmpeg reads of that rest.
TEST (StreamSources, ResetMeasuresExactlyTheRestOfARecordedProgramme)
{
    TempDir dir { "halvarin_reset_rest" };
    const auto wav = dir / "programme.wav";
    ASSERT_TRUE (makeMedia (wav, tone (40.0, 2, steppedToneExpression ({ { -30.0, 10.0 }, { -20.0, 10.0 }, { -26.0, 20.0 } })),
                            { "-c:a", "pcm_s16le" }));
    LocalHttpServer server { dir.getFile() };

    SourceRegistry registry;
    auto& clock = registry.getMeteringClock();
    const int index = registry.addStreamSource (server.url ("programme.wav"));
    const auto& analyzer = registry.getSource (index)->getAnalyzer();

    measure (registry, { index }, 10.0);
    clock.setSpeed (0.0);
    ASSERT_TRUE (waitUntil ([&]
    {
        const auto before = analyzer.getMeasuredFrameCount();
        juce::Thread::sleep (100);
        return analyzer.getMeasuredFrameCount() == before;
    }));
    const auto resetAt = analyzer.getMeasuredFrameCount();
    ASSERT_GE (resetAt, 48000u * 10);
    EXPECT_GT (analyzer.getFifoFrameCount(), 48000u) << "the decoder is not ahead";

    registry.resetMeasurement (index);
    clock.setSpeed (fastClock);
    ASSERT_TRUE (waitUntil ([&]
    {
        const auto before = analyzer.getMeasuredFrameCount();
        juce::Thread::sleep (200);
        return registry.getSource (index)->observe().phase == ProducerPhase::Ended && analyzer.getFifoFrameCount() == 0
            && analyzer.getMeasuredFrameCount() == before;
    }, 30000));

    Reference rest;
    ASSERT_TRUE (measureWithFfmpeg (wav.getFullPathName(), rest, {}, resetAt));
    EXPECT_EQ (analyzer.getMeasuredFrameCount(), rest.frames);
    // ffmpeg prints 0.1 LU steps.
    EXPECT_NEAR (analyzer.getReadings().integratedLufs, rest.integrated, 0.1);
}

// Which decoder a URL gets, and the set-up texts, without a server behind the URLs.
TEST (StreamSources, UrlRoutingAndSetUpTexts)
{
    SourceRegistry registry;
    ASSERT_TRUE (registry.isStreamingAvailable());

    const int idle = registry.addStreamSource ({});
    ASSERT_EQ (idle, 0);
    EXPECT_FALSE (registry.getSource (idle)->isActive());
    EXPECT_EQ (registry.getSource (idle)->getName(), "Stream (no URL)");
    EXPECT_EQ (registry.getChannelConfigString (idle), "NONE");
    EXPECT_EQ (registry.getCurrentSampleRate (idle), 0.0);

    struct Case { const char* url; bool dash; };
    for (const auto& c : { Case { "http://127.0.0.1:9/live/index.m3u8", false },
                           Case { "http://127.0.0.1:9/a/manifest.mpd", true },
                           Case { "http://127.0.0.1:9/a/MANIFEST.MPD", true },
                           Case { "http://127.0.0.1:9/play?format=.MpD&x=1", true },
                           Case { "http://127.0.0.1:9/stream.aac", false } })
    {
        SCOPED_TRACE (c.url);
        ASSERT_TRUE (registry.changeSourceStream (idle, c.url));
        const auto& source = *registry.getSource (idle);
        EXPECT_EQ (source.getKind() == SourceKind::Manifest, c.dash);
        EXPECT_TRUE (source.isActive());
        EXPECT_TRUE (registry.getMeteringClock().contains (source.getAnalyzer()));
        EXPECT_EQ (source.getName(), juce::String (c.url));
        EXPECT_EQ (source.getLocation(), juce::String (c.url));
        // No format until the decoder has found one (here: never, nothing listens).
        EXPECT_EQ (registry.getChannelConfigString (idle), "NONE");
    }

    // Back to a device and to a stream again: the decoder is gone with the change of kind.
    ASSERT_TRUE (registry.changeSourceType (idle, SourceType::Device));
    EXPECT_EQ (registry.getSource (idle)->getKind(), SourceKind::Device);
    EXPECT_EQ (registry.getMeteringClock().getNumAnalyzers(), 0);
}

TEST (StreamSources, WithoutFFmpegNoStreamSourceStarts)
{
    TempDir empty { "halvarin_no_ffmpeg" };
    FFmpegLoader::Libraries none ({ empty.getFile().getFullPathName(), false });
    SourceRegistry registry (none);

    EXPECT_FALSE (registry.isStreamingAvailable());
    EXPECT_EQ (registry.addStreamSource ("http://127.0.0.1:9/index.m3u8"), -1);
    EXPECT_EQ (registry.addStreamSource ({}), -1);
    EXPECT_EQ (registry.getSourceCount(), 0);

    const int index = registry.addDeviceSource ("no such device");
    ASSERT_EQ (index, 0);
    EXPECT_FALSE (registry.changeSourceStream (index, "http://127.0.0.1:9/index.m3u8"));
    ASSERT_EQ (registry.getSourceCount(), 1);
    const auto& source = *registry.getSource (index);
    EXPECT_EQ (source.getType(), SourceType::Stream);
    EXPECT_FALSE (source.isActive());
    EXPECT_EQ (source.getName(), "FFmpeg not available");
    EXPECT_EQ (registry.getHealth (index).state, HealthState::Idle) << "not judged yet";
    EXPECT_EQ (source.observe().phase, ProducerPhase::Error);
    EXPECT_EQ (registry.getMeteringClock().getNumAnalyzers(), 0);
}

TEST (StreamSources, VideoPageUrlsGoThroughTheResolver)
{
    StreamMedia media;
    ASSERT_TRUE (media.made);
    SourceRegistry registry;
    std::vector<int> told;
    registry.onSourceChanged = [&] (int index) { told.push_back (index); };
    const juce::String page = "https://www.youtube.com/watch?v=abc";

    {
        const StandInYtDlp ytDlp ("echo 'some note'\necho '" + media.server.url ("dash/manifest.mpd") + "'");
        const int index = registry.addStreamSource (page);
        ASSERT_EQ (index, 0) << registry.getSourceCount();
        const auto& source = *registry.getSource (index);
        EXPECT_EQ (source.getName(), "YouTube: resolving...");
        EXPECT_TRUE (registry.isResolving (index));

        ASSERT_TRUE (dispatchUntil ([&] { return ! registry.isResolving (index); }));
        EXPECT_EQ (told, std::vector<int> { 0 });
        EXPECT_TRUE (source.isActive());
        EXPECT_EQ (source.getName(), "YouTube: " + page);
        EXPECT_EQ (source.getLocation(), page);
        EXPECT_EQ (source.getKind(), SourceKind::VideoPage);

        measure (registry, { index }, 3.0);
        EXPECT_NEAR (source.getAnalyzer().getReadings().momentaryLufs, -18.0, 0.3);
        EXPECT_TRUE (source.observe().statusText.contains ("DASH")) << "the resolved manifest plays as DASH";
        EXPECT_TRUE (waitUntil ([&] { return registry.getChannelConfigString (index) == "STEREO"; }));
    }

    // A failed resolution shows on the source, which stays in the list, idle.
    {
        const StandInYtDlp ytDlp ("echo 'ERROR: video unavailable' >&2\nexit 1");
        const auto* analyzerBefore = &registry.getSource (0)->getAnalyzer();
        EXPECT_TRUE (registry.changeSourceStream (0, page));
        EXPECT_EQ (registry.addStreamSource (page), 1);

        for (const int index : { 0, 1 })
        {
            SCOPED_TRACE (index);
            ASSERT_TRUE (dispatchUntil ([&] { return ! registry.isResolving (index); }));
            const auto& source = *registry.getSource (index);
            EXPECT_FALSE (source.isActive());
            EXPECT_TRUE (source.getName().startsWith ("YouTube error: yt-dlp failed (exit=1)")) << source.getName();
            EXPECT_EQ (source.observe().phase, ProducerPhase::Error);
        }
        EXPECT_NE (&registry.getSource (0)->getAnalyzer(), analyzerBefore);
        EXPECT_EQ (registry.getMeteringClock().getNumAnalyzers(), 0);
    }
}

// A slow yt-dlp: the page is added at once, the message thread stays free, the other stream goes
// on being measured meanwhile; a new URL, a removal and quitting during the resolution all return
// promptly, and a late result is never applied.
TEST (StreamSources, ResolutionsRunOffTheMessageThreadAndGiveWayPromptly)
{
    StreamMedia media;
    ASSERT_TRUE (media.made);
    const StandInYtDlp ytDlp ("sleep 3\necho '" + media.server.url ("dash/manifest.mpd") + "'");
    const juce::String page = "https://youtu.be/abc";
    constexpr double promptMs = PageResolution::stopWaitMs + 500.0;

    const auto timed = [] (auto&& action)
    {
        const auto start = juce::Time::getMillisecondCounterHiRes();
        action();
        return juce::Time::getMillisecondCounterHiRes() - start;
    };

    {
        SourceRegistry registry;
        const int hls = registry.addStreamSource (media.server.url ("hls/index.m3u8"));
        measure (registry, { hls }, 0.5);
        registry.getMeteringClock().setSpeed (1.0);

        int first = -1, second = -1;
        EXPECT_LT (timed ([&] { first = registry.addStreamSource (page); second = registry.addStreamSource (page); }), 500.0);
        ASSERT_EQ (first, 1);
        ASSERT_EQ (second, 2);
        EXPECT_EQ (registry.getSource (first)->getName(), "YouTube: resolving...");
        EXPECT_FALSE (registry.getSource (first)->isActive());

        // The message loop runs and the HLS source is measured while both resolve.
        const auto before = framesMeasured (registry, hls);
        juce::MessageManager::getInstance()->runDispatchLoopUntil (1000);
        EXPECT_TRUE (registry.isResolving (first));
        EXPECT_GT (framesMeasured (registry, hls), before + 48000u / 2);

        // A new URL replaces the resolution; removing the other source ends it.
        EXPECT_LT (timed ([&] { registry.changeSourceStream (first, media.server.url ("hls/index.m3u8")); }), promptMs);
        EXPECT_FALSE (registry.isResolving (first));
        EXPECT_LT (timed ([&] { registry.removeSource (second); }), promptMs);
        EXPECT_EQ (registry.getSourceCount(), 2);

        // Past the time yt-dlp takes, nothing late arrives: the source keeps its new URL.
        juce::MessageManager::getInstance()->runDispatchLoopUntil (3000);
        const auto& source = *registry.getSource (first);
        EXPECT_EQ (source.getName(), media.server.url ("hls/index.m3u8"));
        EXPECT_TRUE (source.isActive());
        EXPECT_EQ (source.getKind(), SourceKind::Playlist);
    }

    // Quitting while two pages resolve.
    auto registry = std::make_unique<SourceRegistry>();
    registry->addStreamSource (page);
    registry->addStreamSource (page);
    EXPECT_LT (timed ([&] { registry.reset(); }), promptMs);
    // A resolver that does not give up at once was handed off: let it end before the process does.
    juce::MessageManager::getInstance()->runDispatchLoopUntil (3000);
}
