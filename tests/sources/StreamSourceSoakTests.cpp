// A minute of four stream sources and one device source in one registry, driven as the window
// drives it: the registry's metering clock measures the streams on its own thread (at twice
// real time, so recordings run dry and rings refill) while every 33 ms every reading is read (as
// a strip's timer does); every 3 s one stream source gets another URL; every 4 s every analyzer
// is reset while the decoders, the clock and the device's audio thread keep working on them.
// Meant for the ThreadSanitizer build: no report may come, and memory must stay flat.
//
// The streams: HLS and DASH, each both as a finished recording and as a live stream that an
// ffmpeg process writes at real-time pace for the whole run, all from 127.0.0.1.

#include "sources/SourceRegistry.h"
#include "tests/support/AlsaTestDevice.h"
#include "tests/support/LocalHttpServer.h"
#include "tests/support/MediaMaker.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <unistd.h>

using namespace halvarin::test;

namespace
{
    constexpr int runSeconds = 60;
    constexpr int earlyRssSecond = 15;
    constexpr int tickMs = 33;
    // By the clock, not by ticks: a tick takes longer on a loaded machine or under a sanitizer.
    constexpr juce::uint32 urlChangeMs = 3000;
    constexpr juce::uint32 resetMs = 4000;

    juce::StringArray toneArguments (double dbfs, int seconds, bool realTime)
    {
        const auto channel = toneExpressionAt (dbfs);
        juce::StringArray args { "ffmpeg", "-y", "-loglevel", "error", "-nostdin" };
        if (realTime)
            args.add ("-re");
        args.addArray ({ "-f", "lavfi", "-i", "aevalsrc=" + channel + "|" + channel + ":s=48000:d=" + juce::String (seconds),
                         "-c:a", "aac", "-b:a", "128k" });
        return args;
    }

    bool makeRecording (const juce::File& file, double dbfs, const juce::StringArray& outputOptions)
    {
        file.getParentDirectory().createDirectory();
        auto args = toneArguments (dbfs, 12, false);
        args.addArray (outputOptions);
        args.add (file.getFullPathName());
        return run (args) == 0 && file.existsAsFile();
    }

    /** An ffmpeg process that writes a live stream at real-time pace while it lives. */
    class LiveStream
    {
    public:
        LiveStream (const juce::File& file, double dbfs, const juce::StringArray& outputOptions)
        {
            file.getParentDirectory().createDirectory();
            auto args = toneArguments (dbfs, runSeconds + 60, true);
            args.addArray (outputOptions);
            args.add (file.getFullPathName());
            started = process.start (args, 0);
            target = file;
        }

        ~LiveStream()
        {
            if (process.isRunning())
                process.kill();
        }

        /** Whether it is running and has published a few segments. */
        bool waitUntilReady (const juce::String& segmentSuffix)
        {
            for (int waited = 0; waited < 20000; waited += 100)
            {
                if (! started || ! process.isRunning())
                    return false;
                if (target.existsAsFile()
                     && target.getParentDirectory().findChildFiles (juce::File::findFiles, false, "*" + segmentSuffix).size() >= 3)
                    return true;
                juce::Thread::sleep (100);
            }
            return false;
        }

    private:
        juce::ChildProcess process;
        juce::File target;
        bool started = false;
        JUCE_DECLARE_NON_COPYABLE (LiveStream)
    };

    /** Resident memory of this process in bytes. */
    uint64_t residentBytes()
    {
        const auto fields = juce::StringArray::fromTokens (juce::File ("/proc/self/statm").loadFileAsString(), " ", {});
        return (uint64_t) fields[1].getLargeIntValue() * (uint64_t) ::sysconf (_SC_PAGESIZE);
    }

    double readAll (const LoudnessAnalyzer& a)
    {
        // Every published reading, as a strip takes them.
        return a.getReadings().momentaryLufs + a.getReadings().shortTermLufs + a.getReadings().integratedLufs + a.getReadings().loudnessRange
             + a.getReadings().truePeakDb + a.getReadings().maxMomentaryLufs + a.getReadings().maxShortTermLufs
             + a.getReadings().peakLeftDb + a.getReadings().peakRightDb;
    }
}

TEST (StreamSourceSoak, FourStreamsAndADeviceForAMinuteWithUrlChangesAndResets)
{
    TempDir dir { "halvarin_stream_soak" };
    ASSERT_TRUE (makeRecording (dir / "hls/index.m3u8", -23.0, { "-f", "hls", "-hls_time", "2", "-hls_playlist_type", "vod" }));
    ASSERT_TRUE (makeRecording (dir / "dash/manifest.mpd", -18.0, { "-f", "dash", "-seg_duration", "2" }));

    LiveStream liveHls (dir / "live_hls/index.m3u8", -20.0,
                              { "-f", "hls", "-hls_time", "1", "-hls_list_size", "6", "-hls_flags", "delete_segments" });
    LiveStream liveDash (dir / "live_dash/manifest.mpd", -26.0,
                               { "-f", "dash", "-seg_duration", "1", "-window_size", "6", "-extra_window_size", "4" });
    ASSERT_TRUE (liveHls.waitUntilReady (".ts"));
    ASSERT_TRUE (liveDash.waitUntilReady (".m4s"));

    LocalHttpServer server { dir.getFile() };
    ASSERT_TRUE (server.isRunning());
    const juce::StringArray urls { server.url ("hls/index.m3u8"), server.url ("dash/manifest.mpd"),
                                   server.url ("live_hls/index.m3u8"), server.url ("live_dash/manifest.mpd") };

    AlsaTestDevice devices ({ { "Halvarin Soak Device", -30.0 } });
    SourceRegistry registry;
    ASSERT_TRUE (registry.isStreamingAvailable());

    ASSERT_EQ (registry.addDeviceSource (devices.getName (0)), 0);
    for (const auto& url : urls)
        ASSERT_GE (registry.addStreamSource (url), 1);
    ASSERT_EQ (registry.getSourceCount(), 5);

    auto& clock = registry.getMeteringClock();
    clock.setSpeed (2.0);

    // Frames the clock measured per source, summed over the analyzers each source has had.
    std::vector<uint64_t> framesMeasured (5, 0), framesOfCurrent (5, 0);
    std::vector<const LoudnessAnalyzer*> current (5, nullptr);
    uint64_t earlyRss = 0, lateRss = 0;
    int urlChanges = 0, resets = 0;
    juce::uint32 nextUrlChangeMs = urlChangeMs, nextResetMs = resetMs;

    const auto start = juce::Time::getMillisecondCounter();
    for (;;)
    {
        const auto elapsedMs = juce::Time::getMillisecondCounter() - start;
        if (elapsedMs >= (juce::uint32) runSeconds * 1000)
            break;

        for (int i = 0; i < registry.getSourceCount(); ++i)
        {
            auto& analyzer = registry.getSource (i)->getAnalyzer();
            const auto frames = clock.getFramesMeasured (analyzer);
            // A new analyzer may reuse the old one's address; its count then starts lower.
            if (current[(size_t) i] != &analyzer || frames < framesOfCurrent[(size_t) i])
            {
                current[(size_t) i] = &analyzer;
                framesOfCurrent[(size_t) i] = 0;
            }
            framesMeasured[(size_t) i] += frames - framesOfCurrent[(size_t) i];
            framesOfCurrent[(size_t) i] = frames;
            juce::ignoreUnused (readAll (analyzer), registry.getCurrentSampleRate (i), registry.getChannelConfigString (i));
        }

        if (elapsedMs >= nextUrlChangeMs)
        {
            nextUrlChangeMs += urlChangeMs;
            // Source 1 + k moves on to the next URL in the list.
            const int index = 1 + urlChanges % 4;
            EXPECT_TRUE (registry.changeSourceStream (index, urls[(index - 1 + urlChanges / 4 + 1) % 4]));
            ++urlChanges;
        }

        if (elapsedMs >= nextResetMs)
        {
            nextResetMs += resetMs;
            for (int i = 0; i < registry.getSourceCount(); ++i)
                registry.resetMeasurement (i);
            ++resets;
        }

        if (earlyRss == 0 && elapsedMs >= (juce::uint32) earlyRssSecond * 1000)
            earlyRss = residentBytes();

        juce::Thread::sleep (tickMs);
    }
    lateRss = residentBytes();

    // The device measures on its own thread; its readings must have been alive at the end.
    EXPECT_GT (registry.getSource (0)->getAnalyzer().getReadings().momentaryLufs, LoudnessAnalyzer::noValue);

    std::cout << "URL changes " << urlChanges << ", resets " << resets << ", RSS at " << earlyRssSecond << " s "
              << earlyRss / 1048576 << " MiB, at " << runSeconds << " s " << lateRss / 1048576 << " MiB; seconds measured per stream:";
    for (size_t i = 1; i < framesMeasured.size(); ++i)
        std::cout << " " << (double) framesMeasured[i] / 48000.0;
    std::cout << std::endl;

    // About 20 and 15 on time; a change or reset that waits for a decoder's stop delays the next.
    EXPECT_GE (urlChanges, 12);
    EXPECT_GE (resets, 9);
    for (size_t i = 1; i < framesMeasured.size(); ++i)
        EXPECT_GT (framesMeasured[i], 48000u * 10) << "stream source " << i << " measured little";

    // Every source is restarted several times over: a leak per restart or per segment would show.
    ASSERT_GT (earlyRss, 0u);
    EXPECT_LT (lateRss, earlyRss + earlyRss / 4 + 48u * 1048576u)
        << "resident memory grew from " << earlyRss / 1048576 << " MiB to " << lateRss / 1048576 << " MiB";
}
