// The DASH decoder end to end: DASH made by the ffmpeg tool, served over HTTP from 127.0.0.1,
// decoded into a real analyzer.

#include "tests/support/Draining.h"
#include "tests/support/LocalHttpServer.h"
#include "tests/support/MediaMaker.h"
#include "streaming/DashStreamDecoder.h"
#include "streaming/StreamDecoder.h"

#include "streaming/FFmpegLoader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

using namespace halvarin::test;

namespace
{
    constexpr double toleranceLufs = 0.2;

    class DashDecoderTest : public ::testing::Test
    {
    protected:
        // Ten seconds of the tone as 2-second segments, with and without a SegmentTimeline,
        // made once for the whole suite; tests that change files work on copies.
        static void SetUpTestSuite()
        {
            library = std::make_unique<TempDir> ("dash_library");
            libraryMade = makeStaticDash (library->getFile().getChildFile ("timeline"), 10.0, 2.0, true)
                       && makeStaticDash (library->getFile().getChildFile ("template"), 10.0, 2.0, false);
        }

        static void TearDownTestSuite() { library.reset(); }

        void SetUp() override
        {
            ASSERT_TRUE (DashStreamDecoder::isFFmpegAvailable());
            ASSERT_TRUE (libraryMade);
        }

        /** A copy of one of the suite's presentations ("timeline" or "template"). */
        juce::File copyOf (const char* name) const
        {
            const auto copy = media / name;
            library->getFile().getChildFile (name).copyDirectoryTo (copy);
            return copy;
        }

        static inline std::unique_ptr<TempDir> library;
        static inline bool libraryMade = false;

        /** Runs a decoder on url until its thread ends by itself, draining as it goes. */
        uint64_t decodeToEnd (DashStreamDecoder& decoder, const juce::String& url, int timeoutMs = 60000)
        {
            decoder.setAnalyzer (&analyzer);
            decoder.openAsync (url.toStdString());
            const auto frames = drainUntil (analyzer, [&] { return ! decoder.isThreadRunning(); }, timeoutMs);
            EXPECT_FALSE (decoder.isThreadRunning());
            return frames;
        }

        PrivateTemporaryFolder tmp;
        TempDir media { "dash_media" };
        LoudnessAnalyzer analyzer;
    };

    // A URL on 127.0.0.1 where nothing listens.
    juce::String deadUrl (const juce::String& path)
    {
        juce::StreamingSocket probe;
        if (! probe.createListener (0, "127.0.0.1"))
            return {};
        return "http://127.0.0.1:" + juce::String (probe.getBoundPort()) + "/" + path;
    }

    juce::String chunk (int number)
    {
        return "chunk-stream0-" + juce::String (number).paddedLeft ('0', 5) + ".m4s";
    }
}

//==============================================================================
// Overlong and surrogate forms pass JUCE's own UTF-8 check, and a string holding them writes past
// its buffer when cut (the address-sanitised build shows it); a manifest's are replaced instead.
TEST_F (DashDecoderTest, IllFormedBytesInAManifestAreReplacedBeforeAnyTextIsCut)
{
    LocalHttpServer server (media.getFile());
    server.setBodyProvider ("odd.mpd", []
    {
        // Each overlong form is longer than the character it stands for; several of them reach
        // past the padding of a string's buffer.
        std::string overlong;
        for (int i = 0; i < 8; ++i)
            overlong += "\xc0\xa0\xe0\x80\xa0";
        return "<MPD><BaseURL>base" + overlong + "/</BaseURL><Period><AdaptationSet contentType=\"audio\">"
               "<SegmentList><SegmentURL media=\"s" + overlong + "\xed\xa0\x80.m4s\"/></SegmentList>"
               "</AdaptationSet></Period></MPD>";
    });

    DashStreamDecoder decoder;
    DashStreamDecoder::SegmentInfo info;
    ASSERT_TRUE (decoder.fetchAndParseMPD (server.url ("odd.mpd"), info)) << decoder.getStatusText();
    ASSERT_EQ (info.segmentUrls.size(), 1u);

    const auto& url = info.segmentUrls[0];
    EXPECT_TRUE (url.startsWith (server.url ("base"))) << url;
    for (int i = 0; i <= url.length(); ++i)
        EXPECT_EQ (url.substring (0, i) + url.substring (i), url);
}

TEST_F (DashDecoderTest, ManifestIsFetchedWithTheAcceptHeaderAndEachFailureHasItsText)
{
    LocalHttpServer server (media.getFile());
    server.setBody ("ok.mpd", juce::String (juce::CharPointer_UTF8 ("\xef\xbb\xbf")) + "<MPD><Period><AdaptationSet contentType=\"audio\"><SegmentList><SegmentURL media=\"s.m4s\"/>"
                              "</SegmentList></AdaptationSet></Period></MPD>");
    server.setBody ("empty.mpd", "");
    server.setBody ("broken.mpd", "<MPD><Period>");
    server.setBody ("video.mpd", "<MPD><Period><AdaptationSet mimeType=\"video/mp4\"/></Period></MPD>");

    DashStreamDecoder decoder;

    DashStreamDecoder::SegmentInfo info;
    ASSERT_TRUE (decoder.fetchAndParseMPD (server.url ("ok.mpd"), info)) << decoder.getStatusText();   // a leading byte-order mark is fine
    ASSERT_EQ (info.segmentUrls.size(), 1u);
    EXPECT_EQ (info.segmentUrls[0], server.url ("s.m4s"));
    EXPECT_EQ (decoder.getStatusText(), "Idle");   // success leaves the text alone

    const auto headers = server.lastHeaders ("ok.mpd");
    juce::StringArray acceptLines;
    for (auto& line : headers)
        if (line.startsWithIgnoreCase ("Accept:"))
            acceptLines.add (line);
    EXPECT_EQ (acceptLines, juce::StringArray ("Accept: application/dash+xml, application/xml, text/xml"))
        << headers.joinIntoString ("|");

    struct Case { juce::String url; const char* text; };
    const Case cases[] = {
        { deadUrl ("none.mpd"),           "Failed to download MPD" },
        { server.url ("empty.mpd"),       "Empty MPD response" },
        { server.url ("missing.mpd"),     "Failed to download MPD" },   // a 404
        { server.url ("broken.mpd"),      "MPD XML parse error" },
        { server.url ("video.mpd"),       "No audio in MPD" },
    };

    for (const auto& c : cases)
    {
        DashStreamDecoder::SegmentInfo failed;
        EXPECT_FALSE (decoder.fetchAndParseMPD (c.url, failed)) << c.url;
        EXPECT_EQ (decoder.getStatusText(), juce::String (c.text)) << c.url;
    }
}

TEST_F (DashDecoderTest, ARunThatCannotStartEndsInErrorWithItsText)
{
    LocalHttpServer server (media.getFile());
    server.setBody ("broken.mpd", "<MPD><Period>");
    server.setBody ("nosegments.mpd", "<MPD><Period><AdaptationSet contentType=\"audio\"><SegmentTemplate media=\"s\">"
                                      "<SegmentTimeline/></SegmentTemplate></AdaptationSet></Period></MPD>");

    struct Case { juce::String url; const char* text; };
    const Case cases[] = {
        { deadUrl ("live.mpd"),             "Failed to download MPD" },
        { server.url ("broken.mpd"),        "MPD XML parse error" },
        { server.url ("nosegments.mpd"),    "No segments found in MPD" },
    };

    for (const auto& c : cases)
    {
        DashStreamDecoder decoder;
        EXPECT_EQ (decoder.getState(), DecoderState::Idle);
        EXPECT_EQ (decoder.getStatusText(), "Idle");

        decodeToEnd (decoder, c.url, 30000);
        EXPECT_EQ (decoder.getState(), DecoderState::Error) << c.url;
        EXPECT_EQ (decoder.getStatusText(), juce::String (c.text)) << c.url;
        EXPECT_TRUE (decoder.getFacts().failed.load()) << c.url;
        EXPECT_EQ (decoder.getSampleRate(), 0u);
    }

    // Without FFmpeg: its own text, and no failure of the run's own (nothing was tried).
    const int requestsBefore = server.requestCount();
    FFmpegLoader::Libraries nowhere ({ media.getFile().getFullPathName(), false });
    DashStreamDecoder decoder (nowhere);
    decodeToEnd (decoder, server.url ("broken.mpd"));
    EXPECT_EQ (decoder.getState(), DecoderState::Error);
    EXPECT_EQ (decoder.getStatusText(), "FFmpeg not found");
    EXPECT_FALSE (decoder.getFacts().failed.load());
    EXPECT_EQ (server.requestCount(), requestsBefore);
}

//==============================================================================
TEST_F (DashDecoderTest, StaticPresentationsOfAMinus23DbfsToneReadMinus23Lufs)
{
    for (const auto* name : { "timeline", "template" })
    {
        LocalHttpServer server (library->getFile().getChildFile (name));

        LoudnessAnalyzer fresh;
        DashStreamDecoder decoder;
        decoder.setAnalyzer (&fresh);
        decoder.openAsync (server.url ("manifest.mpd").toStdString());
        const auto frames = drainUntil (fresh, [&] { return ! decoder.isThreadRunning(); }, 60000);

        EXPECT_EQ (decoder.getState(), DecoderState::Stopped) << name << " " << decoder.getStatusText();
        EXPECT_EQ (decoder.getStatusText(), "Stopped") << name;
        EXPECT_EQ (decoder.getSampleRate(), 48000u);
        EXPECT_EQ (decoder.getNumChannels(), 2);
        EXPECT_NEAR (fresh.getReadings().integratedLufs, -23.0, toleranceLufs) << name;
        // Every frame ffmpeg decodes from the listed segments joined, none twice, none missing:
        // the representation is one stream, so the codec runs on across segment starts.
        // (ffmpeg's own reading of the template manifest also fetches a sixth segment, past the
        // presentation's duration, which the manifest does not list.)
        const auto joined = media / (juce::String (name) + ".mp4");
        juce::MemoryBlock bytes;
        for (int n = 0; n <= 5; ++n)
        {
            juce::MemoryBlock part;
            const auto file = library->getFile().getChildFile (name).getChildFile (n == 0 ? juce::String ("init-stream0.m4s") : chunk (n));
            ASSERT_TRUE (file.loadFileAsData (part));
            bytes.append (part.getData(), part.getSize());
        }
        ASSERT_TRUE (joined.replaceWithData (bytes.getData(), bytes.getSize()));
        Reference reference;
        ASSERT_TRUE (measureWithFfmpeg (joined.getFullPathName(), reference));
        EXPECT_EQ (frames, reference.frames) << name;
        EXPECT_NEAR (fresh.getReadings().truePeakDb, reference.truePeak, 0.1) << name;

        // The initialization segment once per run, every media segment once.
        EXPECT_EQ (server.requestCount ("init-stream0.m4s"), 1);
        for (int n = 1; n <= 5; ++n)
            EXPECT_EQ (server.requestCount (chunk (n)), 1) << name << " " << n;
    }
}

TEST_F (DashDecoderTest, AStaticRunEndsAtTheFirstMissingSegment)
{
    const auto folder = copyOf ("timeline");
    ASSERT_TRUE (folder.getChildFile (chunk (2)).deleteFile());
    LocalHttpServer server (folder);

    DashStreamDecoder decoder;
    const auto frames = decodeToEnd (decoder, server.url ("manifest.mpd"));

    EXPECT_EQ (decoder.getState(), DecoderState::Stopped);
    EXPECT_EQ (decoder.getStatusText(), "Stopped");
    EXPECT_EQ (server.requestCount (chunk (1)), 1);
    EXPECT_EQ (server.requestCount (chunk (2)), 1);
    EXPECT_EQ (server.requestCount (chunk (3)), 0);
    // Segment 1 (about 2 s) was measured, nothing after it.
    EXPECT_GT (frames, (uint64_t) (1.9 * 48000));
    EXPECT_LT (frames, (uint64_t) (2.1 * 48000));
    EXPECT_GT (analyzer.getReadings().momentaryLufs, -24.0);
}

// A segment fails when it yields no audio, not when nothing measured it: with no analyzer set
// (decoding alone, as the benchmarks time it) every segment is still played.
TEST_F (DashDecoderTest, WithoutAnAnalyzerEverySegmentIsStillDecoded)
{
    LocalHttpServer server (library->getFile().getChildFile ("template"));

    DashStreamDecoder decoder;
    decoder.openAsync (server.url ("manifest.mpd").toStdString());
    ASSERT_TRUE (waitUntil ([&] { return ! decoder.isThreadRunning(); }, 60000, 10));

    EXPECT_EQ (decoder.getState(), DecoderState::Stopped) << decoder.getStatusText();
    for (int n = 1; n <= 5; ++n)
        EXPECT_EQ (server.requestCount (chunk (n)), 1) << n;
}

// A segment answered with an error status is a failed segment, whatever its body: here the
// body is the real segment, which would be measured had it been handed to FFmpeg.
TEST_F (DashDecoderTest, ASegmentAnsweredWithAnErrorIsNeverDecoded)
{
    for (const int status : { 403, 500 })
    {
        SCOPED_TRACE (status);
        const auto folder = copyOf ("timeline");
        LocalHttpServer server (folder);
        server.setStatus (chunk (2), status);

        LoudnessAnalyzer fresh;
        DashStreamDecoder decoder;
        decoder.setAnalyzer (&fresh);
        decoder.openAsync (server.url ("manifest.mpd").toStdString());
        const auto frames = drainUntil (fresh, [&] { return ! decoder.isThreadRunning(); }, 60000);

        EXPECT_EQ (server.requestCount (chunk (2)), 1);
        EXPECT_EQ (server.requestCount (chunk (3)), 0);
        EXPECT_GT (frames, (uint64_t) (1.9 * 48000));
        EXPECT_LT (frames, (uint64_t) (2.1 * 48000));
        folder.deleteRecursively();
    }
}

// A segment is bounded by what the representation's bandwidth gives for its duration (never
// under 16 MiB): a larger one fails like a missing one, and is never held whole.
TEST_F (DashDecoderTest, ASegmentBeyondItsBoundFailsAsAMissingOneDoes)
{
    const auto folder = copyOf ("timeline");
    // One box that a demuxer would skip: without the bound, the run would go on past it.
    juce::MemoryBlock big ((size_t) DashStreamDecoder::minSegmentLimitBytes + 1024, true);
    const auto size = (uint32_t) big.getSize();
    const uint8_t header[] = { (uint8_t) (size >> 24), (uint8_t) (size >> 16), (uint8_t) (size >> 8), (uint8_t) size, 'f', 'r', 'e', 'e' };
    big.copyFrom (header, 0, sizeof (header));
    ASSERT_TRUE (folder.getChildFile (chunk (2)).replaceWithData (big.getData(), big.getSize()));
    LocalHttpServer server (folder);

    DashStreamDecoder decoder;
    const auto frames = decodeToEnd (decoder, server.url ("manifest.mpd"));
    EXPECT_EQ (decoder.getStatusText(), "Stopped");
    EXPECT_EQ (server.requestCount (chunk (2)), 1);
    EXPECT_EQ (server.requestCount (chunk (3)), 0);
    EXPECT_GT (frames, (uint64_t) (1.9 * 48000));
    EXPECT_LT (frames, (uint64_t) (2.1 * 48000));
}

TEST_F (DashDecoderTest, SegmentsThatAreNotMp4EndAStaticRun)
{
    const auto folder = copyOf ("timeline");
    ASSERT_TRUE (folder.getChildFile (chunk (2)).replaceWithText ("<html>not a segment</html>"));
    LocalHttpServer server (folder);

    DashStreamDecoder decoder;
    const auto frames = decodeToEnd (decoder, server.url ("manifest.mpd"));
    EXPECT_EQ (decoder.getStatusText(), "Stopped");
    EXPECT_EQ (server.requestCount (chunk (3)), 0);
    EXPECT_GT (frames, (uint64_t) (1.9 * 48000));
    EXPECT_LT (frames, (uint64_t) (2.1 * 48000));
}

TEST_F (DashDecoderTest, AFormatChangeIsConvertedAndTheMeasurementRunsOn)
{
    // Whole MP4 files as list entries, without an initialization segment: 44.1 kHz at -30,
    // then two at 48 kHz at -20 and -26 dBFS.
    struct Part { const char* file; int rate; double dbfs; };
    for (const auto& part : { Part { "a.mp4", 44100, -30.0 }, Part { "b.mp4", 48000, -20.0 }, Part { "c.mp4", 48000, -26.0 } })
        ASSERT_TRUE (makeMedia (media / part.file, tone (3.0, 2, toneExpressionAt (part.dbfs), part.rate), aac192));

    LocalHttpServer server (media.getFile());
    server.setBody ("list.mpd", "<MPD><Period><AdaptationSet mimeType=\"audio/mp4\"><SegmentList>"
                                "<SegmentURL media=\"a.mp4\"/><SegmentURL media=\"b.mp4\"/><SegmentURL media=\"c.mp4\"/>"
                                "</SegmentList></AdaptationSet></Period></MPD>");

    DashStreamDecoder decoder;
    decodeToEnd (decoder, server.url ("list.mpd"));

    EXPECT_EQ (decoder.getStatusText(), "Stopped");
    EXPECT_EQ (decoder.getSampleRate(), 44100u);
    EXPECT_EQ (analyzer.getSampleRate(), 44100u);
    // The 48 kHz files are resampled into the first format and one measurement runs on: the
    // power mean of -30, -20 and -26 is -23.46 (-22.04 had the switch dropped the -30 part,
    // -26 had each switch started afresh).
    EXPECT_NEAR (analyzer.getReadings().integratedLufs, -23.46, 0.3);
}

//==============================================================================
TEST_F (DashDecoderTest, ALiveListSkipsAMissingSegmentAndReplaysNothingAfterRefreshes)
{
    const auto folder = copyOf ("timeline");
    ASSERT_TRUE (folder.getChildFile (chunk (3)).deleteFile());
    LocalHttpServer server (folder);

    // A live timeline over the segments ffmpeg made; 1-second cycles.
    server.setBody ("live.mpd", "<MPD type=\"dynamic\"><Period><AdaptationSet mimeType=\"audio/mp4\"><Representation id=\"0\">"
                                "<SegmentTemplate timescale=\"48000\" duration=\"48000\" initialization=\"init-stream$RepresentationID$.m4s\" "
                                "media=\"chunk-stream$RepresentationID$-$Number%05d$.m4s\"><SegmentTimeline>"
                                "<S t=\"0\" d=\"95232\"/><S d=\"96256\" r=\"3\"/></SegmentTimeline></SegmentTemplate>"
                                "</Representation></AdaptationSet></Period></MPD>");

    DashStreamDecoder decoder;
    decoder.setAnalyzer (&analyzer);
    decoder.openAsync (server.url ("live.mpd").toStdString());

    const auto frames = drainUntil (analyzer, [&] { return server.requestCount ("live.mpd") >= 4; }, 30000);
    const auto statusWhileRunning = decoder.getStatusText();
    decoder.stopDecoding();

    EXPECT_FALSE (decoder.isThreadRunning());
    EXPECT_EQ (decoder.getState(), DecoderState::Stopped);
    EXPECT_TRUE (statusWhileRunning.startsWith ("DASH live: segment ")) << statusWhileRunning;
    EXPECT_EQ (decoder.getStatusText(), "Stopped");

    // A live timeline starts three behind its newest entry: 1 and 2 are history.
    for (int n : { 1, 2 })
        EXPECT_EQ (server.requestCount (chunk (n)), 0) << n;
    // The missing one is tried once more, then given up: no refresh fetches it again.
    EXPECT_EQ (server.requestCount (chunk (3)), 2);
    for (int n : { 4, 5 })
        EXPECT_EQ (server.requestCount (chunk (n)), 1) << n;
    EXPECT_EQ (server.requestCount ("init-stream0.m4s"), 1);
    // Segments 4 and 5: each measured once, about 4 s.
    EXPECT_GT (frames, (uint64_t) (3.8 * 48000));
    EXPECT_LT (frames, (uint64_t) (4.2 * 48000));
    EXPECT_NEAR (analyzer.getReadings().integratedLufs, -23.0, toleranceLufs);
}

// A live presentation whose segments all fail (an origin that lost its media) is a broken
// stream, so its source reconnects; before, every refresh fetched every failed segment again
// and the source looked alive for good.
TEST_F (DashDecoderTest, ALivePresentationWhoseSegmentsKeepFailingEndsAsAFailure)
{
    LocalHttpServer server (media.getFile());
    server.setBody ("live.mpd", "<MPD type=\"dynamic\" minimumUpdatePeriod=\"PT0.5S\"><Period><AdaptationSet mimeType=\"audio/mp4\">"
                                "<SegmentList duration=\"1\"><SegmentURL media=\"a.m4s\"/><SegmentURL media=\"b.m4s\"/>"
                                "<SegmentURL media=\"c.m4s\"/><SegmentURL media=\"d.m4s\"/></SegmentList>"
                                "</AdaptationSet></Period></MPD>");

    DashStreamDecoder decoder;
    decoder.setAnalyzer (&analyzer);
    decoder.openAsync (server.url ("live.mpd").toStdString());
    ASSERT_TRUE (waitUntil ([&] { return ! decoder.isThreadRunning(); }, 30000, 10));

    EXPECT_EQ (decoder.getState(), DecoderState::Error);
    EXPECT_EQ (decoder.getStatusText(), "DASH: segments keep failing");
    EXPECT_TRUE (decoder.getFacts().failed.load());
    EXPECT_TRUE (decoder.getFacts().httpError.load());
    // The list starts three behind its newest entry; each failed segment was tried twice at most.
    EXPECT_EQ (server.requestCount ("a.m4s"), 0);
    for (const auto* name : { "b.m4s", "c.m4s", "d.m4s" })
        EXPECT_EQ (server.requestCount (name), 2) << name;
}

TEST_F (DashDecoderTest, ALiveWindowFollowsTheClockAndMeasuresEachSegmentOnce)
{
    LocalHttpServer server (library->getFile().getChildFile ("template"));

    // The live edge is segment 2 now and moves on with the clock; segments 7 and later do
    // not exist (404), as at a real live edge.
    const auto start = juce::Time (juce::Time::currentTimeMillis() - 3000).toISO8601 (true);
    server.setBody ("live.mpd", "<MPD type=\"dynamic\" availabilityStartTime=\"" + start + "\"><Period>"
                                "<AdaptationSet mimeType=\"audio/mp4\"><Representation id=\"0\">"
                                "<SegmentTemplate timescale=\"1000\" duration=\"2000\" initialization=\"init-stream$RepresentationID$.m4s\" "
                                "media=\"chunk-stream$RepresentationID$-$Number%05d$.m4s\"/>"
                                "</Representation></AdaptationSet></Period></MPD>");

    DashStreamDecoder decoder;
    decoder.setAnalyzer (&analyzer);
    decoder.openAsync (server.url ("live.mpd").toStdString());
    const auto frames = drainUntil (analyzer, [&] { return server.requestCount ("live.mpd") >= 4; }, 30000);
    decoder.stopDecoding();

    for (int n = 1; n <= 5; ++n)
        EXPECT_EQ (server.requestCount (chunk (n)), 1) << n;
    EXPECT_EQ (decoder.getFacts().fragmentMs.load(), 2000u) << "the template's segment length";
    EXPECT_GT (frames, (uint64_t) (9.8 * 48000));
    EXPECT_LT (frames, (uint64_t) (10.2 * 48000));
    EXPECT_NEAR (analyzer.getReadings().integratedLufs, -23.0, toleranceLufs);
}

TEST_F (DashDecoderTest, ALivePresentationKeepsMeasuringAcrossRefreshesWhileFfmpegWritesIt)
{
    // ffmpeg writes a live presentation in real time: 1-second segments, a sliding window.
    juce::ChildProcess writer;
    ASSERT_TRUE (writer.start (liveDashCommand (media.getFile(), tone (9.0), 1.0, 4), 0));

    LocalHttpServer server (media.getFile());
    ASSERT_TRUE (waitUntil ([&] { return (media / "manifest.mpd").existsAsFile(); }, 10000));
    const auto firstManifest = (media / "manifest.mpd").loadFileAsString();
    EXPECT_TRUE (firstManifest.contains ("type=\"dynamic\"")) << firstManifest;

    DashStreamDecoder decoder;
    decoder.setAnalyzer (&analyzer);
    decoder.openAsync (server.url ("manifest.mpd").toStdString());

    // Until ffmpeg is done, and then two more refreshes.
    int manifestRequests = 0;
    const auto frames = drainUntil (analyzer, [&]
    {
        if (writer.isRunning())
            manifestRequests = server.requestCount ("manifest.mpd");
        return ! writer.isRunning() && server.requestCount ("manifest.mpd") >= manifestRequests + 2;
    }, 40000);
    decoder.stopDecoding();
    writer.waitForProcessToFinish (5000);

    EXPECT_GE (server.requestCount ("manifest.mpd"), 5);
    // The first list held a few seconds; the rest came with the refreshes, each segment once.
    EXPECT_GE (frames, (uint64_t) (6 * 48000));
    EXPECT_LE (frames, (uint64_t) (9.5 * 48000));
    for (int n = 1; n <= 9; ++n)
        EXPECT_LE (server.requestCount (chunk (n)), 1) << n;
    EXPECT_NEAR (analyzer.getReadings().integratedLufs, -23.0, toleranceLufs);
}

//==============================================================================
// A live manifest is fetched again one segment duration after the previous fetch began, at
// least its minimum update period, never faster than twice a second.
TEST (DashLiveTimingTest, TheNextRefreshCountsFromThePreviousFetch)
{
    struct Case { double segmentDuration, minimumUpdatePeriod, expectedDelayMs; };
    const Case cases[] = {
        { 2.0,  0.0,  2000.0 },
        { 1e-9, 0.0,  500.0 },      // a hostile duration: twice a second at most
        { 1.0,  5.0,  5000.0 },
        { 4.0,  1.0,  4000.0 },
        { 0.0,  0.0,  2000.0 },     // no duration known: every 2 s
        { 0.0,  0.2,  2000.0 },
        { 1e9,  0.0,  3600000.0 },
    };

    for (const auto& c : cases)
    {
        DashStreamDecoder::SegmentInfo info;
        info.segmentDuration = c.segmentDuration;
        info.minimumUpdatePeriod = c.minimumUpdatePeriod;
        EXPECT_DOUBLE_EQ (DashStreamDecoder::refreshDueMs (info, 12345.0), 12345.0 + c.expectedDelayMs)
            << c.segmentDuration << " " << c.minimumUpdatePeriod;
    }
}

// Segments are recognised by their number or time across refreshes, so a URL that carries a
// per-refresh token is not taken for a new segment; without identities the URL is the identity.
TEST (DashLiveTimingTest, DecodedSegmentsAreRecognisedByTheirIdentity)
{
    const auto listOf = [] (const juce::String& token, std::vector<int64_t> numbers, bool withIds)
    {
        DashStreamDecoder::SegmentInfo info;
        for (auto n : numbers)
            info.segmentUrls.push_back ("http://h/s" + juce::String (n) + ".m4s?token=" + token);
        if (withIds)
            info.segmentIds = numbers;
        return info;
    };

    const auto first = listOf ("a", { 10, 11, 12 }, true);
    std::set<juce::String> decoded;
    for (size_t i = 0; i < first.segmentUrls.size(); ++i)
        decoded.insert (DashStreamDecoder::segmentKey (first, i));

    // The window slid by one and every URL changed its token: only 13 is new.
    auto fresh = listOf ("b", { 11, 12, 13 }, true);
    EXPECT_EQ (DashStreamDecoder::resumeIndex (fresh, decoded), 2u);
    EXPECT_EQ (decoded.size(), 2u);   // 10 left the list and is forgotten

    // Without identities the tokens make every entry look new.
    std::set<juce::String> byUrl { "http://h/s11.m4s?token=a", "http://h/s12.m4s?token=a" };
    EXPECT_EQ (DashStreamDecoder::resumeIndex (listOf ("b", { 11, 12, 13 }, false), byUrl), 0u);
    std::set<juce::String> sameUrls { "http://h/s11.m4s?token=a" };
    EXPECT_EQ (DashStreamDecoder::resumeIndex (listOf ("a", { 11, 12, 13 }, false), sameUrls), 1u);
}

// End to end: a live timeline whose URLs carry a token that changes with every refresh is measured once per segment, and the
// manifest is fetched no faster than its minimum update period.
// One live packager writes the same fragments as DASH and as HLS: both roads read the same
// programme. A decoder started cold at every fragment read a -20 dBFS tone's true peak as high
// as -19.25 dBTP on the DASH road.
TEST_F (DashDecoderTest, ALiveProgrammeReadsTheSameThroughDashAndHlsOfOnePackager)
{
    auto command = liveDashCommand (media.getFile(), tone (12.0, 2, toneExpressionAt (-20.0)), 2.0, 6);
    command.insert (command.size() - 1, "-hls_playlist");
    command.insert (command.size() - 1, "1");
    juce::ChildProcess writer;
    ASSERT_TRUE (writer.start (command, 0));

    LocalHttpServer server (media.getFile());
    ASSERT_TRUE (waitUntil ([&] { return (media / "manifest.mpd").existsAsFile() && (media / "master.m3u8").existsAsFile(); }, 10000));

    LoudnessAnalyzer hlsAnalyzer;
    DashStreamDecoder dash;
    StreamDecoder hls;
    dash.setAnalyzer (&analyzer);
    hls.setAnalyzer (&hlsAnalyzer);
    dash.openAsync (server.url ("manifest.mpd").toStdString());
    hls.openAsync (server.url ("master.m3u8").toStdString());

    // Until ffmpeg is done and both roads have had time for the last fragment.
    std::atomic<bool> ended { false };
    std::thread drainHls ([&] { drainUntil (hlsAnalyzer, [&] { return ended.load(); }, 40000); });
    juce::uint32 writerEndedAt = 0;
    drainUntil (analyzer, [&]
    {
        if (writerEndedAt == 0 && ! writer.isRunning())
            writerEndedAt = juce::Time::getMillisecondCounter();
        ended = writerEndedAt != 0 && juce::Time::getMillisecondCounter() - writerEndedAt > 4000;
        return ended.load();
    }, 40000);
    ended = true;
    drainHls.join();
    dash.stopDecoding();
    hls.stopDecoding();
    writer.waitForProcessToFinish (5000);

    const auto d = analyzer.getReadings(), h = hlsAnalyzer.getReadings();
    EXPECT_GT (analyzer.getMeasuredFrameCount(), (uint64_t) (6 * 48000));
    EXPECT_GT (hlsAnalyzer.getMeasuredFrameCount(), (uint64_t) (6 * 48000));
    EXPECT_NEAR (d.truePeakDb, h.truePeakDb, 0.1);
    EXPECT_NEAR (d.integratedLufs, h.integratedLufs, 0.05);
}

TEST_F (DashDecoderTest, PerRefreshTokensMeasureEachSegmentOnce)
{
    LocalHttpServer server (library->getFile().getChildFile ("timeline"));
    const auto manifest = [] (int token)
    {
        return "<MPD type=\"dynamic\" minimumUpdatePeriod=\"PT3S\"><Period><AdaptationSet mimeType=\"audio/mp4\">"
               "<Representation id=\"0\"><SegmentTemplate timescale=\"48000\" initialization=\"init-stream$RepresentationID$.m4s\" "
               "media=\"chunk-stream$RepresentationID$-$Number%05d$.m4s?token=" + juce::String (token) + "\">"
               "<SegmentTimeline><S t=\"0\" d=\"95232\"/><S d=\"96256\" r=\"3\"/></SegmentTimeline></SegmentTemplate>"
               "</Representation></AdaptationSet></Period></MPD>";
    };

    DashStreamDecoder::SegmentInfo parsed;
    ASSERT_EQ (DashManifestParser::parse (manifest (0), server.url ("live.mpd"), parsed, 0), DashManifestParser::Failure::none);
    ASSERT_FALSE (parsed.segmentIds.empty());
    ASSERT_GT (parsed.minimumUpdatePeriod, 0.0);

    server.setBody ("live.mpd", manifest (0));
    DashStreamDecoder decoder;
    decoder.setAnalyzer (&analyzer);
    decoder.openAsync (server.url ("live.mpd").toStdString());

    int token = 0;
    const auto started = juce::Time::getMillisecondCounter();
    const auto frames = drainUntil (analyzer, [&]
    {
        server.setBody ("live.mpd", manifest (++token));
        return server.requestCount ("live.mpd") >= 3;
    }, 30000);
    const auto elapsed = juce::Time::getMillisecondCounter() - started;
    decoder.stopDecoding();

    // Where the run starts is the parser's live edge; from there each segment goes once.
    int played = 0;
    for (int n = 1; n <= 5; ++n)
    {
        EXPECT_LE (server.requestCount (chunk (n)), 1) << n;
        played += server.requestCount (chunk (n));
    }
    EXPECT_EQ (server.requestCount (chunk (5)), 1);
    EXPECT_GE (elapsed, 2u * 3000u - 200u);   // two refreshes, each at least 3 s after the last
    EXPECT_NEAR ((double) frames / 48000.0, 2.0 * played, 0.1 * played);
}

//==============================================================================
// A packager's SCTE-35 events mark an ad break: the break and the programmes either side each
// read what ffmpeg reads of the same cut of the file, split at the event's times.
TEST_F (DashDecoderTest, AnAdBreakSignalledByAnEventIsMeasuredApartFromItsProgramme)
{
    const auto expression = steppedToneExpression ({ { -27.0, 2.5 }, { -22.0, 2.5 },     // programme
                                                     { -15.0, 1.5 }, { -12.0, 2.0 },     // break: 5 s to 8.5 s
                                                     { -24.0, 3.0 }, { -20.0, 3.0 } });  // programme
    Programme programme;
    programme.channels = { expression, expression };
    programme.seconds = 14.5;
    const auto folder = media / "breaks";
    ASSERT_TRUE (makeDashVod (folder, programme, 2.0, true));

    // As a packager writes it: in the period, before the audio, times in milliseconds.
    const auto manifest = folder.getChildFile ("manifest.mpd");
    const auto text = manifest.loadFileAsString();
    const juce::String events = "<EventStream schemeIdUri=\"urn:scte:scte35:2013:xml\" timescale=\"1000\">\n"
                                "  <Event presentationTime=\"5000\" duration=\"3500\" id=\"42\">"
                                "<scte35:SpliceInfoSection><scte35:SpliceInsert outOfNetworkIndicator=\"true\"/></scte35:SpliceInfoSection></Event>\n"
                                "</EventStream>\n";
    ASSERT_TRUE (text.contains ("<AdaptationSet"));
    ASSERT_TRUE (manifest.replaceWithText (text.replace ("<AdaptationSet", events + "<AdaptationSet")));

    LocalHttpServer server (folder);
    DashStreamDecoder decoder;
    decodeToEnd (decoder, server.url ("manifest.mpd"));

    const auto& breaks = analyzer.getBreaks();
    ASSERT_EQ (breaks.getBreakCount(), 1u);
    BreakReport report;
    ASSERT_TRUE (breaks.readBreak (1, report));

    // The reference cuts the presentation's segments joined as one file, by timestamps.
    const auto joined = media / "joined.mp4";
    juce::MemoryBlock bytes;
    for (const auto& part : folder.findChildFiles (juce::File::findFiles, false, "*.m4s"))
        if (part.getFileName().startsWith ("init"))
            part.loadFileAsData (bytes);
    auto chunks = folder.findChildFiles (juce::File::findFiles, false, "chunk-*.m4s");
    chunks.sort();
    for (const auto& part : chunks)
    {
        juce::MemoryBlock data;
        ASSERT_TRUE (part.loadFileAsData (data));
        bytes.append (data.getData(), data.getSize());
    }
    ASSERT_TRUE (joined.replaceWithData (bytes.getData(), bytes.getSize()));

    Reference before, during, after;
    ASSERT_TRUE (measureCutWithFfmpeg (joined.getFullPathName(), 0.0, 5.0, before));
    ASSERT_TRUE (measureCutWithFfmpeg (joined.getFullPathName(), 5.0, 8.5, during));
    ASSERT_TRUE (measureCutWithFfmpeg (joined.getFullPathName(), 8.5, 0.0, after));

    RecordProperty ("break", (juce::String (report.integratedLufs, 3) + " vs " + juce::String (during.integrated, 1)).toStdString());
    RecordProperty ("programme", (juce::String (report.programmeIntegratedLufs, 3) + " vs " + juce::String (before.integrated, 1)).toStdString());
    EXPECT_NEAR (report.durationSeconds, 3.5, 1.0 / 48000.0);
    EXPECT_EQ ((uint64_t) std::llround (report.durationSeconds * 48000.0), during.frames);
    EXPECT_NEAR (report.integratedLufs, during.integrated, toleranceLufs);
    EXPECT_NEAR (report.programmeIntegratedLufs, before.integrated, toleranceLufs);
    EXPECT_NEAR (report.truePeakDbtp, during.truePeak, 0.2);
    EXPECT_GT (report.deltaLu(), 8.0);

    BreakMeter::Programme following;
    ASSERT_TRUE (breaks.readProgramme (following));
    EXPECT_NEAR (following.integratedLufs, after.integrated, toleranceLufs);
}

// A live packager lists its break's event at every refresh while it is in the window: it is
// measured once, from its start to its end, to the sample.
TEST_F (DashDecoderTest, ALiveBreakListedAtEveryRefreshIsMeasuredOnce)
{
    const auto expression = steppedToneExpression ({ { -24.0, 6.0 }, { -16.0, 2.0 }, { -13.0, 2.0 }, { -22.0, 3.0 } });
    Programme programme;
    programme.channels = { expression, expression };
    programme.seconds = 13.0;

    juce::ChildProcess writer;
    ASSERT_TRUE (writer.start (liveDashCommand (media.getFile(), programme, 1.0, 6), 0));

    // As a live packager announces it: in the period, at every refresh, from before it starts.
    LocalHttpServer server (media.getFile());
    const auto manifest = media / "manifest.mpd";
    server.setBodyProvider ("manifest.mpd", [manifest]
    {
        return manifest.loadFileAsString().replace ("<AdaptationSet",
            "<EventStream schemeIdUri=\"urn:scte:scte35:2014:xml+bin\" timescale=\"90000\">"
            "<Event presentationTime=\"540000\" duration=\"360000\" id=\"break-1\"/></EventStream><AdaptationSet").toStdString();
    });
    ASSERT_TRUE (waitUntil ([&] { return manifest.existsAsFile(); }, 10000));

    DashStreamDecoder decoder;
    decoder.setAnalyzer (&analyzer);
    decoder.openAsync (server.url ("manifest.mpd").toStdString());
    drainUntil (analyzer, [&] { return ! writer.isRunning() && analyzer.getBreaks().getBreakCount() > 0 && analyzer.getFifoFrameCount() == 0; },
                40000);
    decoder.stopDecoding();
    writer.waitForProcessToFinish (5000);

    const auto& breaks = analyzer.getBreaks();
    ASSERT_EQ (breaks.getBreakCount(), 1u);
    EXPECT_FALSE (breaks.isInBreak());
    BreakReport report;
    ASSERT_TRUE (breaks.readBreak (1, report));
    EXPECT_NEAR (report.durationSeconds, 4.0, 1.0 / 48000.0);

    Reference during;
    ASSERT_TRUE (measureCutWithFfmpeg (lavfiSource (programme), 6.0, 10.0, during, { "-f", "lavfi" }));
    RecordProperty ("break", (juce::String (report.integratedLufs, 3) + " vs " + juce::String (during.integrated, 1)).toStdString());
    EXPECT_NEAR (report.integratedLufs, during.integrated, toleranceLufs);
    EXPECT_GT (report.deltaLu(), 6.0);
}
