// Source health and reconnects in the registry: real decoders against servers on 127.0.0.1 that
// stop sending, go away and come back, or start refusing an address; judged by the registry's
// own supervisor on the message thread, which this test's thread runs while it waits.

#include "sources/SourceRegistry.h"
#include "tests/support/AlsaTestDevice.h"
#include "tests/support/LocalHttpServer.h"
#include "tests/support/MediaMaker.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

using namespace halvarin::test;

void PrintTo (HealthState state, std::ostream* os)   { *os << getHealthWord (state); }

namespace
{
    // A stereo programme of an expression per channel, 48 kHz.
    bool make (const juce::File& file, const juce::String& expression, double seconds, const juce::StringArray& codec)
    {
        // Quoted, so the expression's commas stay inside it.
        juce::StringArray args { "-f", "lavfi", "-i", "aevalsrc='" + expression + "|" + expression + "':s=48000:d="
                                                      + juce::String (seconds) };
        args.addArray (codec);
        args.add (file.getFullPathName());
        return ffmpeg (args);
    }

    // ADTS AAC: without a length on the wire FFmpeg knows no duration, so served paced it is a
    // live stream (a radio stream), served plainly a recorded one.
    bool makeAdts (const juce::File& file, const juce::String& expression, double seconds)
    {
        return make (file, expression, seconds, { "-c:a", "aac", "-b:a", "128k", "-f", "adts" });
    }

    // Faster than the 128 kbit/s it carries, so the decoder always has audio in hand.
    constexpr int livePacing = 24000;

    /** Every state each source went through, in order, noted at each turn of the message loop. */
    struct HealthTrail
    {
        explicit HealthTrail (const SourceRegistry& r) : registry (r) {}

        void note()
        {
            for (int i = 0; i < registry.getSourceCount(); ++i)
            {
                auto& trail = trails[i];
                const auto health = registry.getHealth (i);
                if (trail.empty() || trail.back() != health.state)
                {
                    trail.push_back (health.state);
                    times[i].push_back (juce::Time::getMillisecondCounterHiRes() / 1000.0);
                    measured[i].push_back (registry.getMeasuredSeconds (i));
                }
                if (health.state == HealthState::Reconnecting)
                    maxAttempt[i] = std::max (maxAttempt[i], health.reconnectAttempt);
            }
        }

        bool waitFor (int index, HealthState state, int timeoutMs)
        {
            return dispatchUntil ([&] { note(); return registry.getHealth (index).state == state; }, timeoutMs);
        }

        void runFor (int milliseconds)
        {
            dispatchUntil ([&] { note(); return false; }, milliseconds);
        }

        juce::String describe (int index) const
        {
            juce::StringArray words;
            for (const auto state : trails.at (index))
                words.add (getHealthWord (state));
            return words.joinIntoString (" > ");
        }

        /** The states after the first time the source was in `from`. */
        std::vector<HealthState> since (int index, HealthState from) const
        {
            const auto& trail = trails.at (index);
            const auto first = std::find (trail.begin(), trail.end(), from);
            return { first, trail.end() };
        }

        /** When the source first turned to a state, in seconds of the millisecond counter; < 0: never. */
        double firstTimeIn (int index, HealthState state) const
        {
            const auto& trail = trails.at (index);
            const auto found = std::find (trail.begin(), trail.end(), state);
            return found == trail.end() ? -1.0 : times.at (index)[(size_t) (found - trail.begin())];
        }

        /** The source's measured seconds when it first turned to a state; < 0: never. */
        double measuredWhenFirstIn (int index, HealthState state) const
        {
            const auto& trail = trails.at (index);
            const auto found = std::find (trail.begin(), trail.end(), state);
            return found == trail.end() ? -1.0 : measured.at (index)[(size_t) (found - trail.begin())];
        }

        const SourceRegistry& registry;
        std::map<int, std::vector<HealthState>> trails;
        std::map<int, std::vector<double>> times;      // when each entry of the trail began
        std::map<int, std::vector<double>> measured;   // the measured seconds then
        std::map<int, int> maxAttempt;
    };
}

// One registry measures side by side: a steady live HLS stream, one whose server stops sending,
// one of digital silence, a recorded one that ends, a live one whose server goes away for 10 s
// and comes back, and a device.
TEST (SourceSupervision, HealthOfEverySourceSideBySide)
{
    TempDir dir ("halvarin_supervision");
    // Digital silence as PCM (AAC would shrink it to a few bytes a second): recorded, but longer
    // than the test, so it is delivered at the pace it is measured.
    ASSERT_TRUE (make (dir / "silence.wav", "0", 60.0, { "-c:a", "pcm_s16le" }));
    ASSERT_TRUE (makeAdts (dir / "recorded.aac", toneExpressionAt (-23.0), 3.0));
    AlsaTestDevice devices ({ { "Halvarin Test Health", -23.0 } });

    LocalHttpServer server (dir.getFile()), leavingServer (dir.getFile());
    LiveHls live (server, -23.0), leavingLive (leavingServer, -23.0);
    ASSERT_TRUE (live.isReady() && leavingLive.isReady());

    SourceRegistry registry;
    enum { steady, frozen, silent, recorded, leaving, device };
    ASSERT_EQ (registry.addStreamSource (live.url ("steady")), steady);
    ASSERT_EQ (registry.addStreamSource (live.url ("frozen")), frozen);
    ASSERT_EQ (registry.addStreamSource (server.url ("silence.wav")), silent);
    ASSERT_EQ (registry.addStreamSource (server.url ("recorded.aac")), recorded);
    ASSERT_EQ (registry.addStreamSource (leavingLive.url ("leaving")), leaving);
    ASSERT_EQ (registry.addDeviceSource (devices.getName (0)), device);

    HealthTrail trail (registry);
    for (const int index : { steady, frozen, leaving, device })
        ASSERT_TRUE (trail.waitFor (index, HealthState::Live, 15000)) << index;

    // The recorded stream ends and stays ended: it is never reopened.
    ASSERT_TRUE (trail.waitFor (recorded, HealthState::Ended, 15000));
    // Not before its last audio was measured: until then its readings still move.
    EXPECT_EQ (registry.getSource (recorded)->getAnalyzer().getFifoFrameCount(), 0u);
    EXPECT_GT (registry.getMeasuredSeconds (recorded), 2.9);
    const int recordedRequests = server.requestCount ("recorded");

    // Stalled within about 3 s of the last audio.
    server.holdPathsContaining ("frozen");
    const auto heldAt = juce::Time::getMillisecondCounterHiRes();
    // Once its read gives up it reconnects (to a server that still holds it).
    ASSERT_TRUE (dispatchUntil ([&] { trail.note(); const auto state = registry.getHealth (frozen).state;
                                      return state == HealthState::Stalled || state == HealthState::Reconnecting; }, 30000))
        << trail.describe (frozen);
    const auto stalledAfterMs = juce::Time::getMillisecondCounterHiRes() - heldAt;
    std::printf ("%s %.1f s after the server stopped sending\n", registry.getHealth (frozen).getWord(), stalledAfterMs / 1000.0);

    // The last segment fetched still covers its seconds; beyond that, about 3 s. The sanitizers
    // slow the decoders down too much for a bound: the read may give up before that.
    // Whichever comes first flags it: right after the start-up burst the lead is at its largest,
    // and FFmpeg's read may give up before the stall shows.
    if (realTimeSeconds (1.0) == 1.0)
        EXPECT_LT (stalledAfterMs, 3000.0 + 6000.0) << trail.describe (frozen);   // 3 s past the lead a burst may earn

    // Away for 10 s, then back: reconnecting with its attempt count, then live again, once counted.
    const auto* leavingAnalyzer = &registry.getSource (leaving)->getAnalyzer();
    trail.runFor (2000);
    const auto measuredBefore = registry.getMeasuredSeconds (leaving);
    const auto integratedBefore = leavingAnalyzer->getReadings().integratedLufs;
    leavingServer.setMode (LocalHttpServer::Mode::drop);
    const auto droppedAt = juce::Time::getMillisecondCounterHiRes();
    ASSERT_TRUE (trail.waitFor (leaving, HealthState::Reconnecting, 20000));
    trail.runFor (juce::jmax (0, (int) (droppedAt + 10000.0 - juce::Time::getMillisecondCounterHiRes())));
    leavingServer.setMode (LocalHttpServer::Mode::serve);
    ASSERT_TRUE (trail.waitFor (leaving, HealthState::Live, 40000));

    EXPECT_EQ (registry.getReconnectCount (leaving), 1u);
    EXPECT_GE (trail.maxAttempt[leaving], 1);
    EXPECT_EQ (&registry.getSource (leaving)->getAnalyzer(), leavingAnalyzer);
    EXPECT_GT (registry.getMeasuredSeconds (leaving), measuredBefore) << "integrated starts afresh";
    EXPECT_NEAR (integratedBefore, -23.0, 0.5);
    EXPECT_NEAR (leavingAnalyzer->getReadings().integratedLufs, -23.0, 0.5);

    // Silence shows once 10 s of its audio were measured (the stream is silent from its start,
    // live until then), and stays. Audio time, not wall time: a clock catching up on credit
    // measures faster than real time.
    EXPECT_EQ (registry.getHealth (silent).state, HealthState::Silent) << registry.getHealth (silent).getDisplayText();
    const auto silentAfter = trail.measuredWhenFirstIn (silent, HealthState::Silent);
    EXPECT_GE (trail.firstTimeIn (silent, HealthState::Live), 0.0) << trail.describe (silent);
    EXPECT_GE (silentAfter, 10.0 - 0.001) << trail.describe (silent);
    EXPECT_LE (silentAfter, 12.0) << trail.describe (silent);
    EXPECT_EQ (trail.since (silent, HealthState::Silent), std::vector<HealthState> { HealthState::Silent }) << trail.describe (silent);

    // No flapping: the steady stream and the device stayed live from the first time they were.
    for (const int index : { steady, device })
        EXPECT_EQ (trail.since (index, HealthState::Live), std::vector<HealthState> { HealthState::Live }) << index;
    EXPECT_EQ (registry.getReconnectCount (steady), 0u);

    // A reset starts the measured time again; the stream goes on.
    const auto measuredSteady = registry.getMeasuredSeconds (steady);
    EXPECT_GT (measuredSteady, 10.0);
    registry.resetMeasurement (steady);
    EXPECT_LT (registry.getMeasuredSeconds (steady), 0.5);
    // The audio waiting in the ring stays with the reset and is measured on at once.
    EXPECT_TRUE (dispatchUntil ([&] { trail.note(); return registry.getMeasuredSeconds (steady) > 0.5; }, 6000));
    EXPECT_EQ (registry.getHealth (steady).state, HealthState::Live);

    EXPECT_EQ (trail.since (recorded, HealthState::Ended), std::vector<HealthState> { HealthState::Ended });
    EXPECT_GT (registry.getMeasuredSeconds (recorded), 2.9);
    EXPECT_EQ (server.requestCount ("recorded"), recordedRequests);
    EXPECT_EQ (registry.getReconnectCount (recorded), 0u);
}

// Network sources that never got going: an origin that comes up 6 s after the sources were
// added (a reboot where the packager starts later) is measured within the back-off, HLS and
// DASH alike, each episode counted once; a live playlist whose encoder died before its first
// segment (FFmpeg reloads it inside its open for good) is opened again after the deadline.
TEST (SourceSupervision, NetworkSourcesThatNeverGotGoingKeepTrying)
{
    TempDir dir ("halvarin_late_origin");
    ASSERT_TRUE (makeStaticDash (dir / "dash", 30.0, 2.0, true));
    LocalHttpServer server (dir.getFile());
    LiveHls live (server, -23.0);
    ASSERT_TRUE (live.isReady());
    server.setBody ("dead/index.m3u8", "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:7\n"
                                       "#EXTINF:2.0,\ngone7.ts\n#EXTINF:2.0,\ngone8.ts\n");
    const auto hlsUrl = live.url ("late");
    server.setMode (LocalHttpServer::Mode::drop);

    SourceRegistry registry;
    enum { hls, dash, dead };
    ASSERT_EQ (registry.addStreamSource (hlsUrl), hls);
    ASSERT_EQ (registry.addStreamSource (server.url ("dash/manifest.mpd")), dash);
    const auto addedAt = juce::Time::getMillisecondCounterHiRes();
    HealthTrail trail (registry);
    for (const int index : { hls, dash })
        ASSERT_TRUE (trail.waitFor (index, HealthState::Reconnecting, 5000)) << trail.describe (index);

    trail.runFor (juce::jmax (0, (int) (addedAt + 6000.0 - juce::Time::getMillisecondCounterHiRes())));
    server.setMode (LocalHttpServer::Mode::serve);
    const auto upAt = juce::Time::getMillisecondCounterHiRes();
    ASSERT_EQ (registry.addStreamSource (server.url ("dead/index.m3u8")), dead);

    // Attempts 1, 2, 4, 8 s apart: the origin up at 6 s is met by the attempt at 7 s, or at
    // the latest by the one after it.
    for (const int index : { hls, dash })
    {
        ASSERT_TRUE (trail.waitFor (index, HealthState::Live, 20000)) << trail.describe (index);
        EXPECT_EQ (registry.getReconnectCount (index), 1u);
        EXPECT_TRUE (dispatchUntil ([&] { return registry.getSource (index)->getAnalyzer().getMeasuredFrameCount() > 0; }, 10000));
    }
    std::printf ("live %.1f s after the origin came up\n", (juce::Time::getMillisecondCounterHiRes() - upAt) / 1000.0);

    // The dead playlist: connecting until the deadline, then reconnecting with the reason.
    ASSERT_TRUE (trail.waitFor (dead, HealthState::Reconnecting, 20000)) << trail.describe (dead);
    EXPECT_EQ (trail.since (dead, HealthState::Connecting), (std::vector<HealthState> { HealthState::Connecting, HealthState::Reconnecting }))
        << trail.describe (dead);
    EXPECT_EQ (registry.getHealth (dead).errorText, "No audio within 10 s");
}

// Two video pages whose first media address starts to be refused part-way (the address expired):
// each is resolved again, the strip says so, and measurement goes on in the same analyzer. Where
// the new address can seek, the programme resumes where its delivered audio stopped and is
// measured whole, exactly once (against ffmpeg's own ebur128 on the same level-step programme);
// where it cannot (a radio-like stream), the source ends with the error rather than measure twice.
TEST (SourceSupervision, ExpiredPageAddressesAreRenewedWithoutMeasuringTwice)
{
    TempDir dir ("halvarin_renewal");
    const juce::String steps = "if(lt(t,5)," + toneExpressionAt (-30.0) + ",if(lt(t,10)," + toneExpressionAt (-20.0) + ",if(lt(t,15),"
                             + toneExpressionAt (-26.0) + "," + toneExpressionAt (-16.0) + ")))";
    const juce::StringArray hls { "-c:a", "aac", "-b:a", "192k", "-f", "hls", "-hls_time", "2", "-hls_playlist_type", "vod" };
    for (const auto* folder : { "first", "firstB", "second" })
    {
        ASSERT_TRUE ((dir / folder).createDirectory());
        ASSERT_TRUE (make ((dir / folder).getChildFile ("index.m3u8"), steps, 20.0, hls));
    }
    ASSERT_TRUE (makeAdts (dir / "radio.aac", steps, 20.0));

    Reference reference;
    ASSERT_TRUE (measureWithFfmpeg ((dir / "first/index.m3u8").getFullPathName(), reference));

    LocalHttpServer server (dir.getFile()), radioServer (dir.getFile());
    radioServer.setPacing (livePacing);

    // Each page resolves to its first address once, then to its second.
    struct Page { juce::String id, first, second; };
    const std::vector<Page> pages { { "seekable", server.url ("first/index.m3u8"), server.url ("second/index.m3u8") },
                                    { "unseekable", server.url ("firstB/index.m3u8"), radioServer.url ("radio.aac") } };
    juce::String script = "case \"$1\" in --version) echo 2025.01.01; exit 0;; esac\n"
                          "id=$(echo \"$@\" | sed -n 's/.*v=\\([a-z]*\\).*/\\1/p')\n"
                          "count=\"" + dir.getFile().getFullPathName() + "/$id.count\"\n"
                          "if [ -e \"$count\" ]; then n=2; else n=1; touch \"$count\"; fi\n";
    for (const auto& page : pages)
        script << "[ \"$id\" = " << page.id << " ] && [ $n = 1 ] && echo '" << page.first << "'\n"
               << "[ \"$id\" = " << page.id << " ] && [ $n = 2 ] && echo '" << page.second << "'\n";
    const StandInYtDlp ytDlp (script + "exit 0");

    SourceRegistry registry;
    std::map<int, juce::StringArray> told;
    registry.onSourceChanged = [&] (int index) { told[index].add (registry.getSource (index)->getName()); };

    for (size_t i = 0; i < pages.size(); ++i)
        ASSERT_EQ (registry.addStreamSource ("https://www.youtube.com/watch?v=" + pages[i].id), (int) i);

    // Measured faster than real time; the decoders run up to a ring (10 s) ahead of it.
    HealthTrail trail (registry);
    ASSERT_TRUE (dispatchUntil ([&] { trail.note(); return registry.getHealth (0).state == HealthState::Live
                                                          && registry.getHealth (1).state == HealthState::Live; }, 20000));
    registry.getMeteringClock().setSpeed (4.0);
    ASSERT_TRUE (dispatchUntil ([&] { trail.note(); return registry.getMeasuredSeconds (0) > 1.0
                                                          && registry.getMeasuredSeconds (1) > 1.0; }, 20000));

    // The first addresses expire: from now on their segments are answered 403.
    for (const juce::String folder : { "first", "firstB" })
        for (const auto& segment : (dir / folder).findChildFiles (juce::File::findFiles, false, "*.ts"))
            server.setStatus (folder + "/" + segment.getFileName(), 403);

    const auto* analyzer0 = &registry.getSource (0)->getAnalyzer();
    ASSERT_TRUE (trail.waitFor (0, HealthState::Ended, 60000));
    ASSERT_TRUE (trail.waitFor (1, HealthState::Error, 30000));
    ASSERT_TRUE (dispatchUntil ([&] { return analyzer0->getFifoFrameCount() == 0 && registry.getSource (1)->getAnalyzer().getFifoFrameCount() == 0; }, 20000));
    trail.runFor (1000);

    const juce::String pageName ("YouTube: https://www.youtube.com/watch?v=");
    for (int index : { 0, 1 })
    {
        SCOPED_TRACE (index);
        const auto& source = *registry.getSource (index);
        EXPECT_EQ (registry.getReconnectCount (index), 1u);
        EXPECT_GE (trail.maxAttempt[index], 1);
        const auto name = pageName + pages[(size_t) index].id;
        EXPECT_EQ (told[index].joinIntoString (" | "), name + " | YouTube: resolving... | " + name);
        EXPECT_LE (source.getAnalyzer().getMeasuredFrameCount(), reference.frames + 1024) << "audio measured twice";
    }

    // Resumed where it stopped: the whole programme, once.
    EXPECT_EQ (&registry.getSource (0)->getAnalyzer(), analyzer0);
    EXPECT_NEAR ((double) analyzer0->getMeasuredFrameCount(), (double) reference.frames, 2048.0);
    EXPECT_NEAR (analyzer0->getReadings().integratedLufs, reference.integrated, 0.15);

    // Not resumable: it ends with the failure and measures nothing more.
    const auto measuredAtTheEnd = registry.getSource (1)->getAnalyzer().getMeasuredFrameCount();
    trail.runFor (2000);
    EXPECT_EQ (trail.since (1, HealthState::Error), std::vector<HealthState> { HealthState::Error });
    EXPECT_EQ (registry.getSource (1)->getAnalyzer().getMeasuredFrameCount(), measuredAtTheEnd);
    EXPECT_LT ((double) measuredAtTheEnd, reference.frames - 48000.0);
}

// Stopping is bounded by one deadline shared by every source, whatever each is blocked in: a
// decoder waiting on a silent server, a manifest download, a page resolution that takes its time.
TEST (SourceSupervision, StopAllKeepsOneDeadlineForEverySource)
{
    TempDir dir ("halvarin_stop_all");
    ASSERT_TRUE (makeAdts (dir / "steady.aac", toneExpressionAt (-23.0), 10.0));
    LocalHttpServer server (dir.getFile());
    server.setMode (LocalHttpServer::Mode::hold);
    const StandInYtDlp ytDlp ("case \"$1\" in --version) echo 2025.01.01; exit 0;; esac\nsleep 20");

    SourceRegistry registry;
    const juce::StringArray heldUrls { server.url ("steady.aac"), server.url ("a.m3u8"), server.url ("manifest.mpd"),
                                       server.url ("other.aac") };
    for (const auto& url : heldUrls)
        ASSERT_GE (registry.addStreamSource (url), 0) << url;
    const auto page = registry.addStreamSource ("https://youtu.be/abcdefghijk");
    ASSERT_GE (page, 0);
    registry.addDeviceSource ({});

    // Every thread is inside its blocking call: each stream's request held, the page resolving.
    ASSERT_TRUE (dispatchUntil ([&] { return server.heldCount() >= heldUrls.size() && registry.isResolving (page); }, 15000))
        << server.heldCount() << " requests held, " << (registry.isResolving (page) ? "resolving" : "not resolving");

    constexpr int maxWaitMs = 600;
    const auto started = juce::Time::getMillisecondCounterHiRes();
    registry.stopAll (maxWaitMs);
    const auto tookMs = juce::Time::getMillisecondCounterHiRes() - started;

    EXPECT_LT (tookMs, maxWaitMs + 400.0);
    for (int i = 0; i < registry.getSourceCount(); ++i)
    {
        EXPECT_FALSE (registry.getSource (i)->isActive()) << i;
        EXPECT_FALSE (registry.isResolving (i)) << i;
    }

    // Nothing is reopened or judged afterwards.
    server.setMode (LocalHttpServer::Mode::serve);
    const int requests = server.requestCount();
    dispatchUntil ([] { return false; }, 1500);
    EXPECT_EQ (server.requestCount(), requests);
}
