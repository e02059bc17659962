// A minute of four stream sources and one device source in one registry, driven as the window
// drives it: the registry's metering clock measures the streams on its own thread (at twice
// real time, so recordings run dry and rings refill) while every 33 ms every reading is read (as
// a strip's timer does); every 3 s one stream source gets another URL; every 4 s every analyzer
// is reset while the decoders, the clock and the device's audio thread keep working on them.
// Meant for the ThreadSanitizer build: no report may come, and memory must stay flat; in the
// AddressSanitizer build (shorter) no leak per restart may stay. Every stream source must show
// the level of the URL it was last given, and measure what its URLs could deliver in their time.
//
// The streams: HLS and DASH, each both as a finished recording and as a live stream that an
// ffmpeg process writes at real-time pace for the whole run, all from 127.0.0.1.

#include "sources/SourceRegistry.h"
#include "tests/support/AlsaTestDevice.h"
#include "tests/support/LocalHttpServer.h"
#include "tests/support/MediaMaker.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <unistd.h>

using namespace halvarin::test;

namespace
{
   #if defined (__SANITIZE_ADDRESS__)
    constexpr bool addressSanitizer = true;
   #elif defined (__has_feature)
    constexpr bool addressSanitizer = __has_feature (address_sanitizer);
   #else
    constexpr bool addressSanitizer = false;
   #endif

    // Under AddressSanitizer for leaks (which its own check finds at exit), not for length.
    constexpr int runSeconds = addressSanitizer ? 30 : 60;
    constexpr int earlyRssSecond = runSeconds / 4;
    constexpr int recordingSeconds = 12;
    constexpr double clockSpeed = 2.0;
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
        auto args = toneArguments (dbfs, recordingSeconds, false);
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
    const double urlLevels[] { -23.0, -18.0, -20.0, -26.0 };
    const bool urlIsLive[] { false, false, true, true };

    AlsaTestDevice devices ({ { "Halvarin Soak Device", -30.0 } });
    SourceRegistry registry;
    ASSERT_TRUE (registry.isStreamingAvailable());

    ASSERT_EQ (registry.addDeviceSource (devices.getName (0)), 0);
    for (const auto& url : urls)
        ASSERT_GE (registry.addStreamSource (url), 1);
    ASSERT_EQ (registry.getSourceCount(), 5);

    auto& clock = registry.getMeteringClock();
    clock.setSpeed (clockSpeed);

    // Each stream source's URLs in turn (an index into urls) and the time each began.
    struct Period { int url; juce::uint32 fromMs; uint64_t frames = 0; };
    std::vector<std::vector<Period>> periods (5);
    for (int i = 1; i < 5; ++i)
        periods[(size_t) i].push_back ({ i - 1, 0 });

    // Momentary readings of a stream source more than 1 LU from its URL's level, once its
    // measurement holds a second of audio (until a window is full, it counts silence too).
    constexpr double levelTolerance = 1.0;
    std::vector<int> readingsAtLevel (5, 0), readingsOffLevel (5, 0);
    std::vector<juce::String> firstOffLevel (5);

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
            if (i > 0)
                periods[(size_t) i].back().frames += frames - framesOfCurrent[(size_t) i];
            framesOfCurrent[(size_t) i] = frames;
            juce::ignoreUnused (readAll (analyzer), registry.getCurrentSampleRate (i), registry.getChannelConfigString (i));

            const auto momentary = analyzer.getReadings().momentaryLufs;
            if (i > 0 && momentary > LoudnessAnalyzer::noValue && analyzer.getMeasuredFrameCount() >= 48000)
            {
                const auto& period = periods[(size_t) i].back();
                const auto expected = urlLevels[period.url];
                if (std::abs (momentary - expected) <= levelTolerance)
                {
                    ++readingsAtLevel[(size_t) i];
                }
                else
                {
                    if (readingsOffLevel[(size_t) i]++ == 0)
                        firstOffLevel[(size_t) i] << "read " << momentary << " LUFS " << (int) (elapsedMs - period.fromMs)
                                                  << " ms after it was given " << urls[period.url] << " (" << expected << ")";
                }
            }
        }

        if (elapsedMs >= nextUrlChangeMs)
        {
            nextUrlChangeMs += urlChangeMs;
            // Source 1 + k moves on to the next URL in the list.
            const int index = 1 + urlChanges % 4;
            const int next = (index - 1 + urlChanges / 4 + 1) % 4;
            EXPECT_TRUE (registry.changeSourceStream (index, urls[next]));
            periods[(size_t) index].push_back ({ next, juce::Time::getMillisecondCounter() - start });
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

    // One every 3 s and 4 s on time; a change or reset that waits for a decoder's stop delays
    // the next, so three in five are enough.
    EXPECT_GE (urlChanges, runSeconds / 3 * 3 / 5);
    EXPECT_GE (resets, runSeconds / 4 * 3 / 5);

    // What each URL could deliver in its time: a recording no more than its length (a reset
    // throws away what its ring held, so it may measure far less); a live stream its real time,
    // less a start, and no more than its start-up buffer beyond it, nor than the clock's pace.
    const auto endMs = (juce::uint32) runSeconds * 1000;
    const auto liveStartSeconds = realTimeSeconds (1.0) == 1.0 ? 3.0 : 6.0;   // a sanitizer slows the start
    constexpr double liveBufferSeconds = 6.0;
    for (size_t i = 1; i < periods.size(); ++i)
    {
        SCOPED_TRACE ("stream source " + std::to_string (i));
        EXPECT_EQ (readingsOffLevel[i], 0) << firstOffLevel[i];
        EXPECT_GT (readingsAtLevel[i], 0);

        for (size_t p = 0; p < periods[i].size(); ++p)
        {
            const auto& period = periods[i][p];
            const auto untilMs = p + 1 < periods[i].size() ? periods[i][p + 1].fromMs : endMs;
            const auto seconds = (untilMs - period.fromMs) / 1000.0;
            const auto measured = (double) period.frames / 48000.0;
            if (urlIsLive[period.url])
            {
                EXPECT_LE (measured, std::min (clockSpeed * seconds, seconds + liveBufferSeconds) + 0.2)
                    << "URL " << period.url << " for " << seconds << " s";
                EXPECT_GE (measured, seconds - liveStartSeconds) << "URL " << period.url << " for " << seconds << " s";
            }
            else
                EXPECT_LE (measured, recordingSeconds + 0.05) << "URL " << period.url << " for " << seconds << " s";
        }
    }

    // Every source is restarted several times over: a leak per restart or per segment would show
    // (under AddressSanitizer its quarantine holds freed memory, and its leak check stands in).
    ASSERT_GT (earlyRss, 0u);
    if (! addressSanitizer)
        EXPECT_LT (lateRss, earlyRss + earlyRss / 4 + 48u * 1048576u)
            << "resident memory grew from " << earlyRss / 1048576 << " MiB to " << lateRss / 1048576 << " MiB";
}
