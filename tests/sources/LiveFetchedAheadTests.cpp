// Live streams whose decoders fetch their segments ahead, through the whole road at real-time
// pace: packagers writing to a folder served from 127.0.0.1, the registry's decoders and clock.

#include "sources/SourceRegistry.h"
#include "tests/support/LocalHttpServer.h"
#include "tests/support/MediaMaker.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

using namespace halvarin::test;

// A live programme whose level steps, written at real-time pace by ffmpeg's packagers, HLS and
// DASH: its decoder fetches the segments ahead and decodes them only as the ring drains, so the
// ring holds a fraction of a second; measured at the clock's pace, every frame is measured once,
// as many as ffmpeg decodes of the same segments joined, reading what ffmpeg's ebur128 reads.
TEST (StreamSources, ALiveStreamFetchedAheadIsMeasuredWholeFromASmallRing)
{
    struct Case
    {
        const char* name;
        const char* address;                 // what the source is given, in the packager's folder
        std::function<juce::StringArray (const juce::File&)> output;   // the packager's options and output, in a folder
        const char* firstSegments;           // what the reference joins before the rest, in name order
        const char* segments;
    };

    const auto expression = steppedToneExpression ({ { -26.0, 3.0 }, { -16.0, 2.5 }, { -32.0, 3.0 }, { -20.0, 4.0 }, { -24.0, 3.5 } });
    Programme programme;
    programme.channels = { expression, expression };
    programme.seconds = 16.0;

    const auto hls = [] (const juce::File& folder)
    {
        return juce::StringArray { "-c:a", "aac", "-b:a", "128k", "-f", "hls", "-hls_time", "2", "-hls_list_size", "0",
                                   "-hls_flags", "omit_endlist", "-hls_segment_filename", folder.getChildFile ("seg%03d.ts").getFullPathName(),
                                   folder.getChildFile ("index.m3u8").getFullPathName() };
    };
    const auto dash = [] (const juce::File& folder)
    {
        return juce::StringArray { "-c:a", "aac", "-b:a", "128k", "-f", "dash", "-seg_duration", "2", "-window_size", "6",
                                   "-extra_window_size", "20", "-streaming", "0", "-use_template", "1", "-use_timeline", "1",
                                   folder.getChildFile ("manifest.mpd").getFullPathName() };
    };

    for (const auto& c : { Case { "HLS", "index.m3u8", hls, "", "seg*.ts" },
                           Case { "DASH", "manifest.mpd", dash, "init-*.m4s", "chunk-*.m4s" } })
    {
        SCOPED_TRACE (c.name);
        TempDir dir { "halvarin_fetched_ahead" };
        juce::StringArray command { "ffmpeg", "-y", "-loglevel", "error", "-nostdin", "-re", "-f", "lavfi", "-i", lavfiSource (programme) };
        command.addArray (c.output (dir.getFile()));
        juce::ChildProcess writer;
        ASSERT_TRUE (writer.start (command, 0));
        LocalHttpServer server { dir.getFile() };
        // Joined at its first segment, so that it plays the programme from its start.
        ASSERT_TRUE (waitUntil ([&] { return (dir / c.address).existsAsFile(); }, 10000));

        SourceRegistry registry;
        const int index = registry.addStreamSource (server.url (c.address));
        const auto& analyzer = registry.getSource (index)->getAnalyzer();
        uint64_t largestRing = 0;
        const auto measuredFrames = [&] { return registry.getMeteringClock().getFramesMeasured (analyzer); };
        ASSERT_TRUE (waitUntil ([&]
        {
            largestRing = std::max (largestRing, analyzer.getRingFrameCapacity());
            const auto before = measuredFrames();
            juce::Thread::sleep (100);
            return ! writer.isRunning() && measuredFrames() > 48000u * 15 && measuredFrames() == before
                && analyzer.getFifoFrameCount() == 0;
        }, 40000));

        // What ffmpeg reads of the segments the packager wrote, as one stream.
        juce::MemoryBlock joined;
        for (const auto* pattern : { c.firstSegments, c.segments })
        {
            auto files = dir.getFile().findChildFiles (juce::File::findFiles, false, pattern);
            files.sort();
            for (const auto& file : files)
            {
                juce::MemoryBlock bytes;
                ASSERT_TRUE (file.loadFileAsData (bytes));
                joined.append (bytes.getData(), bytes.getSize());
            }
        }
        ASSERT_TRUE ((dir / "joined").replaceWithData (joined.getData(), joined.getSize()));
        Reference whole;
        ASSERT_TRUE (measureWithFfmpeg ((dir / "joined").getFullPathName(), whole));

        EXPECT_EQ (analyzer.getMeasuredFrameCount(), whole.frames);
        EXPECT_NEAR (analyzer.getReadings().integratedLufs, whole.integrated, 0.1);   // ffmpeg prints 0.1 LU steps
        EXPECT_EQ (analyzer.getDroppedFrameCount(), 0u);
        EXPECT_GT (largestRing, 0u);
        EXPECT_LT ((double) largestRing / 48000.0, 0.5) << "the backlog waits fetched, not decoded";
    }
}
