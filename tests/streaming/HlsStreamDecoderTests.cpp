// The HLS decoder end to end: HLS made by the ffmpeg tool (MPEG-TS, fragmented MP4, AES-128,
// behind a master playlist), with ad-break tags written in as packagers write them, served over
// HTTP from 127.0.0.1 and decoded into a real analyzer.

#include "tests/support/Draining.h"
#include "tests/support/LocalHttpServer.h"
#include "tests/support/MediaMaker.h"
#include "streaming/HlsStreamDecoder.h"

#include <gtest/gtest.h>

using namespace halvarin::test;

namespace
{
    constexpr double toleranceLufs = 0.2;

    class HlsDecoderTest : public ::testing::Test
    {
    protected:
        void SetUp() override { ASSERT_TRUE (HlsStreamDecoder::isFFmpegAvailable()); }

        /** Runs a decoder on url until its thread ends by itself, draining as it goes. */
        uint64_t decodeToEnd (HlsStreamDecoder& decoder, const juce::String& url, LoudnessAnalyzer& into)
        {
            decoder.setAnalyzer (&into);
            decoder.openAsync (url.toStdString());
            const auto frames = drainUntil (into, [&] { return ! decoder.isThreadRunning(); }, 60000);
            EXPECT_FALSE (decoder.isThreadRunning());
            return frames;
        }

        PrivateTemporaryFolder tmp;
        TempDir media { "hls_media" };
    };

    /** A stereo programme whose level steps: (dBFS, seconds) pairs. */
    Programme steppedProgramme (const std::vector<std::pair<double, double>>& steps)
    {
        Programme programme;
        const auto expression = steppedToneExpression (steps);
        programme.channels = { expression, expression };
        programme.seconds = 0.0;
        for (const auto& step : steps)
            programme.seconds += step.second;
        return programme;
    }

    /** Where each segment's audio starts on the programme's timeline, as ffprobe reads the
        segment files (the first one's start is the programme's). */
    std::vector<double> segmentStarts (const juce::File& folder, int count)
    {
        std::vector<double> starts;
        for (int n = 0; n < count; ++n)
        {
            juce::String output;
            const auto file = folder.getChildFile ("seg" + juce::String (n).paddedLeft ('0', 3) + ".ts");
            run ({ "ffprobe", "-v", "error", "-show_entries", "stream=start_time", "-of", "csv=p=0", file.getFullPathName() }, 30000,
                 &output);
            starts.push_back (output.trim().getDoubleValue());
        }
        for (size_t n = starts.size(); n-- > 0;)
            starts[n] -= starts[0];
        return starts;
    }

    /** The lines of a playlist with text put before the entry of segment n (its #EXTINF line). */
    juce::String withTagsBefore (const juce::String& playlist, const std::map<int, juce::String>& tagsBySegment)
    {
        juce::StringArray lines;
        int segment = 0;
        for (const auto& line : juce::StringArray::fromLines (playlist))
        {
            if (line.startsWith ("#EXTINF"))
            {
                if (const auto found = tagsBySegment.find (segment); found != tagsBySegment.end())
                    lines.add (found->second);
                ++segment;
            }
            lines.add (line);
        }
        return lines.joinIntoString ("\n");
    }
}

//==============================================================================
TEST_F (HlsDecoderTest, RecordedStreamsReadEveryFrameOnceInEachForm)
{
    const auto tone = halvarin::test::tone (9.0);

    // MPEG-TS; fragmented MP4 with its initialization section; AES-128 with a key file.
    const auto plain = (media / "plain").getChildFile ("index.m3u8");
    ASSERT_TRUE (makeHlsVod (plain, tone, 2.0));

    const auto fmp4 = (media / "fmp4").getChildFile ("index.m3u8");
    ASSERT_TRUE (fmp4.getParentDirectory().createDirectory());
    ASSERT_TRUE (makeMedia (fmp4, tone, { "-c:a", "aac", "-b:a", "192k", "-f", "hls", "-hls_time", "2", "-hls_playlist_type", "vod",
                                          "-hls_segment_type", "fmp4", "-hls_fmp4_init_filename", "init.mp4",
                                          "-hls_segment_filename", (media / "fmp4").getChildFile ("part%03d.m4s").getFullPathName() }));

    const auto encrypted = (media / "aes").getChildFile ("index.m3u8");
    ASSERT_TRUE (encrypted.getParentDirectory().createDirectory());
    const auto keyFile = (media / "aes").getChildFile ("stream.key");
    const uint8_t key[16] = { 0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef };
    ASSERT_TRUE (keyFile.replaceWithData (key, sizeof (key)));
    const auto keyInfo = (media / "aes").getChildFile ("key.info");
    ASSERT_TRUE (keyInfo.replaceWithText ("stream.key\n" + keyFile.getFullPathName() + "\n0123456789abcdef0123456789abcdef\n"));
    ASSERT_TRUE (makeHlsVod (encrypted, tone, 2.0, { "-c:a", "aac", "-b:a", "192k", "-hls_key_info_file", keyInfo.getFullPathName() }));

    // A master playlist that leads to the audio through a rendition.
    ASSERT_TRUE ((media / "master.m3u8").replaceWithText (
        "#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",NAME=\"main\",DEFAULT=YES,URI=\"plain/index.m3u8\"\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=2000000,CODECS=\"avc1.64001f,mp4a.40.2\",AUDIO=\"aud\"\nvideo/index.m3u8\n"));

    LocalHttpServer server (media.getFile());
    for (const auto* path : { "plain/index.m3u8", "fmp4/index.m3u8", "aes/index.m3u8", "master.m3u8" })
    {
        SCOPED_TRACE (path);
        LoudnessAnalyzer analyzer;
        HlsStreamDecoder decoder;
        const auto frames = decodeToEnd (decoder, server.url (path), analyzer);

        EXPECT_EQ (decoder.getStatusText(), "Stopped");
        EXPECT_TRUE (decoder.getFacts().reachedEnd.load());
        EXPECT_FALSE (decoder.getFacts().live.load());
        const auto playlist = juce::String (path) == "master.m3u8" ? plain : media.getFile().getChildFile (path);
        Reference reference;
        ASSERT_TRUE (measureWithFfmpeg (playlist.getFullPathName(), reference, { "-allowed_extensions", "ALL" }));
        EXPECT_EQ (frames, reference.frames);
        EXPECT_NEAR (analyzer.getReadings().integratedLufs, reference.integrated, toleranceLufs);
    }
    EXPECT_EQ (server.requestCount ("aes/stream.key"), 1);
    EXPECT_EQ (server.requestCount ("video/"), 0);
}

TEST_F (HlsDecoderTest, PlaylistFailuresHaveTheirTexts)
{
    LocalHttpServer server (media.getFile());
    server.setBody ("text.m3u8", "<html>not a playlist</html>");
    server.setBody ("empty.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-ENDLIST\n");
    server.setBody ("bad.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:abc,\nseg.ts\n#EXT-X-ENDLIST\n");
    server.setStatus ("gone.m3u8", 404);

    const std::pair<const char*, const char*> cases[] {
        { "text.m3u8", "Not an HLS playlist" },
        { "empty.m3u8", "No segments found in playlist" },
        { "bad.m3u8", "Playlist parse error" },
        { "gone.m3u8", "Failed to download playlist" },
    };
    for (const auto& [path, text] : cases)
    {
        LoudnessAnalyzer analyzer;
        HlsStreamDecoder decoder;
        decodeToEnd (decoder, server.url (path), analyzer);
        EXPECT_EQ (decoder.getState(), DecoderState::Error) << path;
        EXPECT_EQ (decoder.getStatusText(), text) << path;
        EXPECT_TRUE (decoder.getFacts().failed.load()) << path;
    }
}

//==============================================================================
// Breaks marked in each dialect: the break and the programme before it read what ffmpeg reads
// of the same cut of the stream; cue tags split at a segment's start, dated ranges to the sample.
TEST_F (HlsDecoderTest, BreaksInEachMarkerDialectAreMeasuredApartFromTheirProgramme)
{
    const auto programme = steppedProgramme ({ { -26.0, 3.0 }, { -21.0, 3.0 },      // programme, 0 to 6 s
                                               { -14.0, 2.0 }, { -17.0, 2.2 },      // louder break, about 6 to 10.2 s
                                               { -23.0, 3.8 } });
    const auto folder = media / "breaks";
    const auto playlist = folder.getChildFile ("index.m3u8");
    ASSERT_TRUE (makeHlsVod (playlist, programme, 2.0));
    const auto original = playlist.loadFileAsString();
    const auto starts = segmentStarts (folder, 7);

    struct Case
    {
        const char* what;
        std::map<int, juce::String> tags;
        double start, end;        // the break on the programme's timeline, seconds
        double durationTolerance;
        bool dated;
    };

    // Segment 3 starts at about 6 s; the dated break starts 6.02 s after the first segment's date.
    const juce::String date0 = "2026-12-18T10:00:00.000Z";
    const Case cases[] {
        { "cue tags", { { 3, "#EXT-X-CUE-OUT:DURATION=4" }, { 5, "#EXT-X-CUE-IN" } }, starts[3], starts[5], 1.0 / 48000.0, false },
        { "cue-out with a planned duration and no cue-in", { { 3, "#EXT-X-CUE-OUT:4.2" } }, starts[3], starts[3] + 4.2, 1.0 / 48000.0, false },
        { "date ranges", { { 0, "#EXT-X-PROGRAM-DATE-TIME:" + date0 },
                           { 2, "#EXT-X-DATERANGE:ID=\"ad-1\",START-DATE=\"2026-12-18T10:00:06.020Z\",PLANNED-DURATION=30,SCTE35-OUT=0xFC30"
                                "\n#EXT-X-DATERANGE:ID=\"ad-1\",START-DATE=\"2026-12-18T10:00:06.020Z\",END-DATE=\"2026-12-18T10:00:10.200Z\",SCTE35-IN=0xFC30" } },
          6.02, 10.2, 0.01, true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        ASSERT_TRUE (playlist.replaceWithText (withTagsBefore (original, c.tags)));

        LocalHttpServer server (folder);
        LoudnessAnalyzer analyzer;
        HlsStreamDecoder decoder;
        decodeToEnd (decoder, server.url ("index.m3u8"), analyzer);

        const auto& breaks = analyzer.getBreaks();
        ASSERT_EQ (breaks.getBreakCount(), 1u);
        BreakReport report;
        ASSERT_TRUE (breaks.readBreak (1, report));

        Reference before, during;
        ASSERT_TRUE (measureCutWithFfmpeg (playlist.getFullPathName(), 0.0, c.start, before));
        ASSERT_TRUE (measureCutWithFfmpeg (playlist.getFullPathName(), c.start, c.end, during));

        EXPECT_NEAR (report.startSeconds, c.start, c.durationTolerance);
        EXPECT_NEAR (report.durationSeconds, c.end - c.start, c.durationTolerance);
        EXPECT_NEAR (report.integratedLufs, during.integrated, toleranceLufs);
        EXPECT_NEAR (report.programmeIntegratedLufs, before.integrated, toleranceLufs);
        EXPECT_GT (report.deltaLu(), 3.0);
        EXPECT_EQ (report.startDateMs != BreakMark::noDate, c.dated);
        RecordProperty (c.what, (juce::String (report.integratedLufs, 3) + " vs " + juce::String (during.integrated, 1) + ", "
                                 + juce::String (report.durationSeconds, 4) + " s").toStdString());
    }
}

// A recorded programme resumed part-way (a reconnect, a renewed address) measures exactly the
// rest, by another decoder that never saw its start as by the one that did.
TEST_F (HlsDecoderTest, AResumedRecordedProgrammeMeasuresExactlyTheRest)
{
    const auto playlist = (media / "resume").getChildFile ("index.m3u8");
    ASSERT_TRUE (makeHlsVod (playlist, steppedProgramme ({ { -30.0, 5.0 }, { -20.0, 5.0 }, { -26.0, 5.0 } }), 2.0));
    Reference whole;
    ASSERT_TRUE (measureWithFfmpeg (playlist.getFullPathName(), whole));

    LocalHttpServer server (media.getFile());
    const auto url = server.url ("resume/index.m3u8");
    for (const double resumeAt : { 0.5, 7.3, 9.99 })
    {
        SCOPED_TRACE (resumeAt);
        const auto skipped = (uint64_t) std::llround (resumeAt * 48000.0);
        Reference rest;
        ASSERT_TRUE (measureWithFfmpeg (playlist.getFullPathName(), rest, {}, skipped));

        for (const bool sameDecoder : { false, true })
        {
            HlsStreamDecoder decoder;
            LoudnessAnalyzer first, resumed;
            if (sameDecoder)
                decodeToEnd (decoder, url, first);

            decoder.setAnalyzer (&resumed);
            DecoderStart start;
            start.startSeconds = resumeAt;
            decoder.openAsync (url.toStdString(), start);
            const auto frames = drainUntil (resumed, [&] { return ! decoder.isThreadRunning(); }, 60000);

            EXPECT_EQ (frames, whole.frames - skipped) << (sameDecoder ? "same decoder" : "another decoder");
            EXPECT_NEAR (resumed.getReadings().integratedLufs, rest.integrated, toleranceLufs);
        }
    }
}

// A live packager's cue tags, repeated at every refresh while their segments are listed: the
// break is measured once, from the start of its first segment to the start of the one after it.
TEST_F (HlsDecoderTest, ALiveBreakBetweenCueTagsIsMeasuredOnce)
{
    const auto programme = steppedProgramme ({ { -24.0, 6.0 }, { -15.0, 2.0 }, { -12.0, 2.0 }, { -22.0, 4.0 } });
    const auto folder = media / "live";
    ASSERT_TRUE (folder.createDirectory());
    const auto playlist = folder.getChildFile ("index.m3u8");

    juce::ChildProcess writer;
    ASSERT_TRUE (writer.start (juce::StringArray { "ffmpeg", "-y", "-loglevel", "error", "-nostdin", "-re", "-f", "lavfi", "-i",
                                                   lavfiSource (programme), "-c:a", "aac", "-b:a", "192k", "-f", "hls",
                                                   "-hls_time", "1", "-hls_list_size", "6",
                                                   "-hls_segment_filename", folder.getChildFile ("seg%03d.ts").getFullPathName(),
                                                   playlist.getFullPathName() }, 0));

    // The break runs from the segment that starts at about 6 s to the one at about 10 s.
    LocalHttpServer server (folder);
    server.setBodyProvider ("index.m3u8", [playlist]
    {
        juce::StringArray lines;
        for (const auto& line : juce::StringArray::fromLines (playlist.loadFileAsString()))
        {
            if (line == "seg006.ts")
                lines.insert (lines.size() - 1, "#EXT-X-CUE-OUT:DURATION=4");
            if (line == "seg010.ts")
                lines.insert (lines.size() - 1, "#EXT-X-CUE-IN");
            lines.add (line);
        }
        return lines.joinIntoString ("\n").toStdString();
    });
    ASSERT_TRUE (waitUntil ([&] { return playlist.existsAsFile(); }, 10000));

    LoudnessAnalyzer analyzer;
    HlsStreamDecoder decoder;
    decoder.setAnalyzer (&analyzer);
    decoder.openAsync (server.url ("index.m3u8").toStdString());
    drainUntil (analyzer, [&] { return ! writer.isRunning() && analyzer.getBreaks().getBreakCount() > 0 && analyzer.getFifoFrameCount() == 0; },
                40000);
    EXPECT_TRUE (decoder.getFacts().live.load());
    // The segments' own length (about a second), not the target duration rounded up to whole seconds.
    EXPECT_NEAR (decoder.getFacts().fragmentMs.load(), 1000, 100);
    decoder.stopDecoding();
    writer.waitForProcessToFinish (5000);

    const auto& breaks = analyzer.getBreaks();
    ASSERT_EQ (breaks.getBreakCount(), 1u);
    BreakReport report;
    ASSERT_TRUE (breaks.readBreak (1, report));

    const auto starts = segmentStarts (folder, 11);
    EXPECT_NEAR (report.durationSeconds, starts[10] - starts[6], 1.0 / 48000.0);
    Reference during;
    ASSERT_TRUE (measureCutWithFfmpeg (lavfiSource (programme), starts[6], starts[10], during, { "-f", "lavfi" }));
    EXPECT_NEAR (report.integratedLufs, during.integrated, toleranceLufs);
    EXPECT_GT (report.deltaLu(), 6.0);
    RecordProperty ("live cue tags", (juce::String (report.integratedLufs, 3) + " vs " + juce::String (during.integrated, 1) + ", "
                                      + juce::String (report.durationSeconds, 4) + " s").toStdString());
}
