#include "tests/support/Draining.h"
#include "tests/support/LocalHttpServer.h"
#include "tests/support/MediaMaker.h"

#include "streaming/FFmpegLoader.h"
#include "streaming/StreamDecoder.h"

#include <gtest/gtest.h>

using namespace halvarin::test;

namespace
{
    constexpr int decodeTimeoutMs = 30000;

    /** The tone on the channels marked 't' in silentOrTone, silence on the others. */
    Programme toneOn (int channels, const juce::String& silentOrTone, int sampleRate, double seconds)
    {
        auto programme = tone (seconds, channels, toneExpression, sampleRate);
        for (int c = 0; c < channels; ++c)
            if (silentOrTone[c] != 't')
                programme.channels.set (c, "0");
        return programme;
    }

    class StreamDecoderTest : public ::testing::Test
    {
    protected:
        static void SetUpTestSuite() { ASSERT_TRUE (FFmpegLoader::tryLoad()); }

        /** Decodes url until the decoder stops, measuring everything it delivers. */
        uint64_t decodeToEnd (StreamDecoder& decoder, const juce::String& url, int timeoutMs = decodeTimeoutMs)
        {
            decoder.setAnalyzer (&analyzer);
            decoder.openAsync (url.toStdString());
            return drainUntil (analyzer, [&] { return ! decoder.isThreadRunning(); }, timeoutMs);
        }

        TempDir dir;
        LoudnessAnalyzer analyzer;
    };

    struct FileCase
    {
        const char* name;
        const char* file;
        int channels;
        const char* toneChannels;
        int sampleRate;
        double seconds;
        std::vector<const char*> codecArguments;
        const char* decodedFormat;
        double expectedLufs;
    };

    void PrintTo (const FileCase& c, std::ostream* os) { *os << c.name; }

    class StreamDecoderFileTest : public StreamDecoderTest, public ::testing::WithParamInterface<FileCase> {};
}

// Each sample format the decoder converts, plus layouts and containers that stress the
// channel handling: a -23 dBFS 1 kHz tone must read -23 LUFS (mono: BS.1770's -26).
TEST_P (StreamDecoderFileTest, DecodesToneToExpectedLoudnessAndFormat)
{
    const auto& c = GetParam();
    const auto file = dir / c.file;
    auto programme = toneOn (c.channels, c.toneChannels, c.sampleRate, c.seconds);
    programme.withVideo = juce::String (c.file).endsWith (".mkv");
    juce::StringArray options;
    for (auto* a : c.codecArguments)
        options.add (a);
    ASSERT_TRUE (makeMedia (file, programme, options));
    ASSERT_EQ (probedSampleFormat (file), c.decodedFormat);

    StreamDecoder decoder;
    const auto frames = decodeToEnd (decoder, file.getFullPathName());

    EXPECT_EQ (decoder.getStatusText(), "Stream ended");
    EXPECT_EQ (decoder.getState(), DecoderState::Stopped);
    EXPECT_EQ (decoder.getSampleRate(), (uint32_t) c.sampleRate);
    EXPECT_EQ (decoder.getNumChannels(), c.channels);
    EXPECT_NEAR ((double) frames, c.seconds * c.sampleRate, 0.05 * c.sampleRate);
    EXPECT_NEAR (analyzer.getReadings().integratedLufs, c.expectedLufs, 0.2);
}

INSTANTIATE_TEST_SUITE_P (Formats, StreamDecoderFileTest, ::testing::Values (
    FileCase { "s16",        "s16.wav",   2, "tt",         48000, 5.0, { "-c:a", "pcm_s16le" }, "s16", -23.0 },
    FileCase { "s32",        "s32.wav",   2, "tt",         48000, 5.0, { "-c:a", "pcm_s32le" }, "s32", -23.0 },
    FileCase { "flt",        "flt.wav",   2, "tt",         48000, 5.0, { "-c:a", "pcm_f32le" }, "flt", -23.0 },
    FileCase { "s16p",       "s16p.m4a",  2, "tt",         48000, 5.0, { "-c:a", "alac", "-sample_fmt", "s16p" }, "s16p", -23.0 },
    FileCase { "s32p",       "s32p.m4a",  2, "tt",         48000, 5.0, { "-c:a", "alac", "-sample_fmt", "s32p" }, "s32p", -23.0 },
    FileCase { "fltpAacInTs","aac.ts",    2, "tt",         48000, 5.0, { "-c:a", "aac", "-b:a", "192k" }, "fltp", -23.0 },
    FileCase { "mono44k",    "mono.flac", 1, "t",          44100, 5.0, { "-sample_fmt", "s16" }, "s16", -26.0 },
    FileCase { "surround51", "51.wav",    6, "tt0000",     48000, 3.0, { "-c:a", "pcm_s16le", "-channel_layout", "5.1" }, "s16", -23.0 },
    FileCase { "planar10ch", "ten.nut",   10, "tt0000000t", 48000, 1.5, { "-c:a", "pcm_s16le_planar" }, "s16p", -23.0 },
    FileCase { "videoAndAudio", "av.mkv", 2, "tt",         48000, 5.0, { "-c:a", "aac", "-b:a", "192k" }, "fltp", -23.0 }),
    [] (const auto& info) { return std::string (info.param.name); });

// Frames in formats that are not converted are skipped, and decoding goes on to the end.
TEST_F (StreamDecoderTest, SkipsUnconvertedFormatsAndKeepsDecoding)
{
    for (const char* codec : { "pcm_u8", "pcm_f64le" })
    {
        SCOPED_TRACE (codec);
        const auto file = dir / (juce::String (codec) + ".wav");
        ASSERT_TRUE (makeMedia (file, tone (2.0), { "-c:a", codec }));

        LoudnessAnalyzer fresh;
        StreamDecoder decoder;
        decoder.setAnalyzer (&fresh);
        decoder.openAsync (file.getFullPathName().toStdString());
        const auto frames = drainUntil (fresh, [&] { return ! decoder.isThreadRunning(); }, decodeTimeoutMs);

        EXPECT_EQ (decoder.getStatusText(), "Stream ended");
        EXPECT_EQ (decoder.getSampleRate(), 48000u);
        EXPECT_EQ (decoder.getNumChannels(), 2);
        EXPECT_EQ (frames, 0u);
        EXPECT_TRUE (fresh.isReady());
        EXPECT_EQ (fresh.getReadings().integratedLufs, LoudnessAnalyzer::noValue);
    }
}

TEST_F (StreamDecoderTest, DecodesWithoutAnAnalyzer)
{
    const auto file = dir / "s16.wav";
    ASSERT_TRUE (makeMedia (file, tone (1.0), { "-c:a", "pcm_s16le" }));

    StreamDecoder decoder;
    decoder.openAsync (file.getFullPathName().toStdString());
    ASSERT_TRUE (waitUntil ([&] { return ! decoder.isThreadRunning(); }, decodeTimeoutMs));
    EXPECT_EQ (decoder.getStatusText(), "Stream ended");
    EXPECT_EQ (decoder.getNumChannels(), 2);
}

// Every open failure ends in Error with its own text; the analyzer is left untouched.
TEST_F (StreamDecoderTest, OpenFailuresReportTheirStatus)
{
    // Plain text probes as a text-art video stream: a source without audio.
    const auto textFile = dir / "notes.txt";
    ASSERT_TRUE (textFile.replaceWithText (juce::String::repeatedString ("just some words\n", 200)));
    const auto videoOnly = dir / "video.mkv";
    ASSERT_TRUE (makeMedia (videoOnly, { .channels = {}, .seconds = 1.0, .withVideo = true }));
    LocalHttpServer server (dir.getFile());
    ASSERT_TRUE (server.isRunning());
    const auto deadPort = juce::String (unusedPort());

    struct Case { juce::String url; juce::String status; };
    const Case cases[] = {
        { "http://127.0.0.1:" + deadPort + "/stream.ts",    "Open failed (err=" + juce::String (AVERROR (ECONNREFUSED)) + ")" },
        { "rtmp://127.0.0.1:" + deadPort + "/live/stream",  "Open failed (err=" },
        { "udp://127.0.0.1:" + deadPort,                    "Open failed (err=" },
        { server.url ("notes.txt"),                         "No audio stream found" },
        { server.url ("missing.m3u8"),                      "Open failed (err=" },
        { textFile.getFullPathName(),                       "No audio stream found" },
        { (dir / "absent.wav").getFullPathName(),           "Open failed (err=" + juce::String (AVERROR (ENOENT)) + ")" },
        { videoOnly.getFullPathName(),                      "No audio stream found" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.url);
        StreamDecoder decoder;
        decoder.setAnalyzer (&analyzer);
        decoder.openAsync (c.url.toStdString());
        ASSERT_TRUE (waitUntil ([&] { return ! decoder.isThreadRunning(); }, decodeTimeoutMs));
        EXPECT_EQ (decoder.getState(), DecoderState::Error);
        EXPECT_TRUE (decoder.getStatusText().startsWith (c.status)) << decoder.getStatusText();
        EXPECT_TRUE (decoder.getStatusText().endsWith (")") || ! c.status.startsWith ("Open"));
        EXPECT_TRUE (decoder.getFacts().failed.load()) << "the run's own failure, for the reconnects";
        EXPECT_FALSE (analyzer.isReady());
    }
}

TEST_F (StreamDecoderTest, StatusFollowsTheLifecycle)
{
    const auto file = dir / "long.wav";
    ASSERT_TRUE (makeMedia (file, tone (1.0), { "-c:a", "pcm_s16le" }));

    StreamDecoder decoder;
    EXPECT_EQ (decoder.getState(), DecoderState::Idle);
    EXPECT_EQ (decoder.getStatusText(), "Idle");

    decoder.openAsync (file.getFullPathName().toStdString());
    ASSERT_TRUE (waitUntil ([&] { return decoder.getState() == DecoderState::Stopped; }, decodeTimeoutMs));
    EXPECT_EQ (decoder.getStatusText(), "Stream ended");

    decoder.stopDecoding();
    EXPECT_EQ (decoder.getState(), DecoderState::Stopped);
    EXPECT_EQ (decoder.getStatusText(), "Stream ended");
}

// A URL with a query string after ".m3u8" is still a playlist; VOD plays to its end.
TEST_F (StreamDecoderTest, PlaysHlsVodOverHttp)
{
    const auto hls = dir / "vod";
    ASSERT_TRUE (makeHlsVod (hls.getChildFile ("index.m3u8"), tone (6.0), 1.0));
    LocalHttpServer server (hls);
    ASSERT_TRUE (server.isRunning());

    StreamDecoder decoder;
    const auto frames = decodeToEnd (decoder, server.url ("index.m3u8?session=1"));

    EXPECT_EQ (decoder.getStatusText(), "Stream ended");
    EXPECT_EQ (decoder.getSampleRate(), 48000u);
    EXPECT_EQ (decoder.getNumChannels(), 2);
    EXPECT_GT (frames, (uint64_t) (5.5 * 48000));
    EXPECT_NEAR (analyzer.getReadings().integratedLufs, -23.0, 0.2);
}

namespace
{
    /** Segments of a finished HLS rendition, published one by one into a live playlist. */
    class LivePlaylist
    {
    public:
        LivePlaylist (const juce::File& folderToUse, int segmentCount) : folder (folderToUse), total (segmentCount) {}

        bool prepare()
        {
            return makeHlsVod (folder.getChildFile ("vod.m3u8"), tone ((double) total), 1.0) && parse();
        }

        void publish (int count, bool ended)
        {
            juce::String text = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:0\n";
            for (int i = 0; i < juce::jmin (count, segments.size()); ++i)
                text << segments[i];
            if (ended)
                text << "#EXT-X-ENDLIST\n";
            const auto temp = folder.getChildFile ("live.m3u8.tmp");
            temp.replaceWithText (text, false, false, "\n");
            temp.moveFileTo (folder.getChildFile ("live.m3u8"));
        }

        int size() const { return segments.size(); }

    private:
        bool parse()
        {
            juce::StringArray lines;
            lines.addLines (folder.getChildFile ("vod.m3u8").loadFileAsString());
            for (int i = 0; i < lines.size(); ++i)
                if (lines[i].startsWith ("#EXTINF") && i + 1 < lines.size())
                    segments.add (lines[i] + "\n" + lines[i + 1] + "\n");
            return segments.size() >= total - 1;
        }

        juce::File folder;
        int total;
        juce::StringArray segments;
    };
}

// A live playlist that grows while the decoder plays it: it starts near the live edge,
// follows every appended segment and ends when the playlist does.
TEST_F (StreamDecoderTest, FollowsAGrowingLivePlaylist)
{
    const auto hls = dir / "live";
    ASSERT_TRUE (hls.createDirectory());
    LivePlaylist playlist (hls, 8);
    ASSERT_TRUE (playlist.prepare());
    playlist.publish (2, false);
    LocalHttpServer server (hls);
    ASSERT_TRUE (server.isRunning());

    StreamDecoder decoder;
    decoder.setAnalyzer (&analyzer);
    decoder.openAsync (server.url ("live.m3u8").toStdString());

    uint64_t frames = 0;
    int published = 2;
    auto nextPublish = juce::Time::getMillisecondCounter() + 700;
    const auto done = [&] { return ! decoder.isThreadRunning(); };
    frames += drainUntil (analyzer, [&] {
        if (juce::Time::getMillisecondCounter() >= nextPublish && published < playlist.size())
        {
            EXPECT_EQ (decoder.getState(), DecoderState::Decoding);
            ++published;
            playlist.publish (published, published == playlist.size());
            nextPublish += 700;
        }
        return done();
    }, 60000);

    EXPECT_EQ (decoder.getStatusText(), "Stream ended");
    // Starts at the last listed segment, then takes every later one.
    EXPECT_GT (frames, (uint64_t) ((playlist.size() - 2) * 48000 * 0.9));
    EXPECT_NEAR (analyzer.getReadings().integratedLufs, -23.0, 0.2);
}

TEST_F (StreamDecoderTest, ReopeningSwitchesToTheNewStream)
{
    const auto mono = dir / "mono.wav";
    const auto stereo = dir / "stereo.wav";
    ASSERT_TRUE (makeMedia (mono, tone (30.0, 1, toneExpression, 44100), { "-c:a", "pcm_s16le" }));
    ASSERT_TRUE (makeMedia (stereo, tone (2.0), { "-c:a", "pcm_s16le" }));

    StreamDecoder decoder;
    decoder.setAnalyzer (&analyzer);
    decoder.openAsync (mono.getFullPathName().toStdString());
    ASSERT_TRUE (waitUntil ([&] { return decoder.getNumChannels() == 1; }, decodeTimeoutMs));

    decoder.openAsync (stereo.getFullPathName().toStdString());
    drainUntil (analyzer, [&] { return ! decoder.isThreadRunning(); }, decodeTimeoutMs);
    EXPECT_EQ (decoder.getStatusText(), "Stream ended");
    EXPECT_EQ (decoder.getSampleRate(), 48000u);
    EXPECT_EQ (decoder.getNumChannels(), 2);
    EXPECT_EQ (analyzer.getNumChannels(), 2u);
    EXPECT_NEAR (analyzer.getReadings().integratedLufs, -23.0, 0.2);
}

// FFmpeg that cannot be found: the decoder says so and ends; nothing crashes.
TEST_F (StreamDecoderTest, ReportsMissingFFmpeg)
{
    TempDir empty;
    FFmpegLoader::Libraries nowhere ({ empty.getFile().getFullPathName(), false });

    StreamDecoder decoder (nowhere);
    decoder.setAnalyzer (&analyzer);
    decoder.openAsync ((dir / "any.wav").getFullPathName().toStdString());
    ASSERT_TRUE (waitUntil ([&] { return ! decoder.isThreadRunning(); }, 5000));
    EXPECT_EQ (decoder.getStatusText(), "FFmpeg not found");
    EXPECT_EQ (decoder.getState(), DecoderState::Error);
    EXPECT_FALSE (analyzer.isReady());
}

// A server that drops every connection for a while and then heals: FFmpeg's reconnection
// and the read retries carry the decoder over the gap and measurement goes on.
TEST_F (StreamDecoderTest, MeasurementGoesOnAfterTheServerHeals)
{
    const auto file = dir / "radio.ts";
    ASSERT_TRUE (makeMedia (file, tone (10.0), { "-c:a", "aac", "-b:a", "128k" }));
    LocalHttpServer server (dir.getFile());
    server.setPacing ((int) (file.getSize() / 2)); // five times real time, no length: a live stream

    StreamDecoder decoder;
    decoder.setAnalyzer (&analyzer);
    decoder.openAsync (server.url ("radio.ts").toStdString());

    ASSERT_TRUE (waitUntil ([&] { drainUntil (analyzer, [] { return true; }, 100); return analyzer.isReady(); }, 10000));
    drainUntil (analyzer, [] { return false; }, 500);
    server.setMode (LocalHttpServer::Mode::drop);
    drainUntil (analyzer, [] { return false; }, 1500);
    EXPECT_EQ (decoder.getStatusText(), "Decoding...");
    server.setMode (LocalHttpServer::Mode::serve);

    // Without a length the source is live: FFmpeg reconnects and it plays on.
    uint64_t afterHeal = 0;
    const auto deadline = juce::Time::getMillisecondCounter() + 20000;
    while (afterHeal < 5 * 48000 && juce::Time::getMillisecondCounter() < deadline)
        afterHeal += drainUntil (analyzer, [] { return false; }, 100);

    EXPECT_GE (afterHeal, (uint64_t) (5 * 48000));
    EXPECT_EQ (decoder.getStatusText(), "Decoding...");
    EXPECT_NEAR (analyzer.getReadings().integratedLufs, -23.0, 0.2);
    decoder.stopDecoding();
    EXPECT_EQ (decoder.getStatusText(), "Stopped");
}

// A source that goes silent for good: every read fails, 29 retries 200 ms apart, then the
// decoder gives up. (A bare TCP source: FFmpeg's HTTP layer would keep reconnecting for minutes.)
TEST_F (StreamDecoderTest, GivesUpOnAStreamThatStaysDead)
{
    const auto file = dir / "stream";
    ASSERT_TRUE (makeMedia (file, tone (20.0), { "-c:a", "aac", "-b:a", "128k", "-f", "mpegts" }));
    LocalHttpServer server (dir.getFile());
    server.setRawTcp (true);
    server.setPacing ((int) (file.getSize() / 20) * 4);

    StreamDecoder decoder;
    decoder.setAnalyzer (&analyzer);
    decoder.openAsync ("tcp://127.0.0.1:" + std::to_string (server.getPort()));

    const auto before = drainUntil (analyzer, [] { return false; }, 1500);
    EXPECT_GT (before, 0u);
    server.setMode (LocalHttpServer::Mode::hold);

    const auto start = juce::Time::getMillisecondCounter();
    drainUntil (analyzer, [&] { return ! decoder.isThreadRunning(); }, 30000);
    const auto elapsed = juce::Time::getMillisecondCounter() - start;

    EXPECT_EQ (decoder.getStatusText(), "Read error (gave up after retries)");
    EXPECT_EQ (decoder.getState(), DecoderState::Stopped);
    EXPECT_GE (elapsed, (uint32_t) (StreamDecoder::maxReadRetries * StreamDecoder::readRetryDelayMs));
}
