// The playlist parser on playlists as packagers write them: ffmpeg's hls muxer output, a master
// with audio renditions, fMP4 with EXT-X-MAP, encrypted and byte-range segments, each ad-break
// dialect, and hostile input against the bounds.

#include "streaming/DashManifestParser.h"
#include "streaming/HlsPlaylistParser.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace
{
    namespace Hls = HlsPlaylistParser;
    using Type = Hls::Marker::Type;

    const juce::String playlistUrl = "http://media.test/live/audio/index.m3u8?token=abc";

    /** The bound on a hostile playlist's parse: a hang, not a busy machine, fails it. */
    std::chrono::seconds quickly()
    {
        return std::chrono::seconds (halvarin::test::realTimeSeconds (1.0) == 1.0 ? 20 : 60);
    }

    struct Media
    {
        Hls::Failure failure = Hls::Failure::none;
        Hls::MediaPlaylist playlist;

        const Hls::Segment& segment (size_t i) const { return playlist.segments.at (i); }
    };

    Media parseMedia (const juce::String& text, const juce::String& url = playlistUrl)
    {
        Media m;
        m.failure = Hls::parseMedia (text, url, m.playlist);
        return m;
    }

    struct Master
    {
        Hls::Failure failure = Hls::Failure::none;
        Hls::MasterPlaylist playlist;
    };

    Master parseMaster (const juce::String& text, const juce::String& url = "https://cdn.test/show/master.m3u8")
    {
        Master m;
        m.failure = Hls::parseMaster (text, url, m.playlist);
        return m;
    }

    juce::String utf8 (const char* text)
    {
        return juce::String::fromUTF8 (text);
    }

    /** ms since 1970 of a UTC date, computed by JUCE rather than by the parser's own arithmetic. */
    int64_t utcMs (int year, int month, int day, int hour, int minute, int second, int ms = 0)
    {
        return juce::Time (year, month - 1, day, hour, minute, second, ms, false).toMilliseconds();
    }

    // ffmpeg -f hls -hls_time 4 -hls_list_size 3 -start_number 17 output, with tags put in
    // before its segment lines by the caller.
    juce::String ffmpegLive (const juce::String& before17 = {}, const juce::String& before18 = {},
                             const juce::String& before19 = {}, const juce::String& after = {})
    {
        return "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:4\n#EXT-X-MEDIA-SEQUENCE:17\n"
               + before17 + "#EXTINF:4.000000,\nindex17.ts\n"
               + before18 + "#EXTINF:4.000000,\nindex18.ts\n"
               + before19 + "#EXTINF:3.980000,\nindex19.ts\n" + after;
    }

    // Built as bytes: appending to a juce::String looks for its end each time.
    juce::String repeated (const juce::String& line, int count)
    {
        const std::string one (line.toRawUTF8());
        std::string text;
        text.reserve (one.size() * (size_t) count);
        for (int i = 0; i < count; ++i)
            text += one;
        return juce::String::fromUTF8 (text.data(), (int) text.size());
    }

    // A SCTE-35 splice_insert, out of network, program splice at a given time, break_duration
    // 60.293566 s (5426421 ticks); the section from the SCTE-35 standard's samples.
    const char* const spliceInsertOut = "0xFC302F000000000000FFFFF014054800008F7FEFFE7369C02EFE0052CCF500000000000A0008435545490000013562DBA30A";
    // The same with the out_of_network_indicator cleared and no duration: a return to the network.
    const char* const spliceInsertIn  = "0xFC302F000000000000FFFFF014054800008F7F4FFE7369C02EFE0052CCF500000000000A0008435545490000013562DBA30A";
    // The same command, encrypted (encrypted_packet set): not readable here.
    const char* const spliceEncrypted = "0xFC302F008000000000FFFFF014054800008F7FEFFE7369C02EFE0052CCF500000000000A0008435545490000013562DBA30A";
    // A time_signal (type 6): its meaning is in descriptors, which are not read.
    const char* const timeSignal      = "0xFC302F000000000000FFFFF00506FE7369C02E0000000000000000";
}

//==============================================================================
TEST (HlsFailures, EachGivesItsText)
{
    struct Case { const char* text; Hls::Failure expected; };
    const Case cases[] = {
        { "",                                                 Hls::Failure::emptyResponse },
        { " \r\n\r\n\t",                                      Hls::Failure::emptyResponse },
        { "<html><body>Not found</body></html>",              Hls::Failure::notAPlaylist },
        { "\n#EXTM3U\n#EXTINF:4,\na.ts\n",                    Hls::Failure::notAPlaylist },   // #EXTM3U must come first
        { "#EXTM3UX\n",                                       Hls::Failure::notAPlaylist },
        { "#EXTINF:4,\na.ts\n",                               Hls::Failure::notAPlaylist },
        { "#EXTM3U\na.ts\n",                                  Hls::Failure::parseError },     // a URI without #EXTINF
        { "#EXTM3U\n#EXTINF:-1,\na.ts\n",                     Hls::Failure::parseError },
        { "#EXTM3U\n#EXTINF:nan,\na.ts\n",                    Hls::Failure::parseError },
        { "#EXTM3U\n#EXTINF:inf,\na.ts\n",                    Hls::Failure::parseError },
        { "#EXTM3U\n#EXTINF:1e3,\na.ts\n",                    Hls::Failure::parseError },
        { "#EXTM3U\n#EXTINF:86401,\na.ts\n",                  Hls::Failure::parseError },
        { "#EXTM3U\n#EXTINF:4 tvg-id=x,\na.ts\n",             Hls::Failure::parseError },
        { "#EXTM3U\n#EXT-X-TARGETDURATION:-4\n",              Hls::Failure::parseError },
        { "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:18446744073709551616\n", Hls::Failure::parseError },
        { "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:9007199254740993\n",     Hls::Failure::parseError },
        { "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:-1\n",              Hls::Failure::parseError },
        { "#EXTM3U\n#EXTINF:4,\na.ts\n#EXT-X-MEDIA-SEQUENCE:5\n", Hls::Failure::parseError },
        { "#EXTM3U\n#EXT-X-BYTERANGE:100\n#EXTINF:4,\na.ts\n",    Hls::Failure::parseError },   // no previous range
        { "#EXTM3U\n#EXT-X-BYTERANGE:100@x\n#EXTINF:4,\na.ts\n",  Hls::Failure::parseError },
        { "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"k\n#EXTINF:4,\na.ts\n", Hls::Failure::parseError },
        { "#EXTM3U\n#EXT-X-KEY:URI=\"k.bin\"\n#EXTINF:4,\na.ts\n",          Hls::Failure::parseError },
        { "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128\n#EXTINF:4,\na.ts\n",         Hls::Failure::parseError },
        { "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"k\",IV=0x000102030405060708090a0b0c0d0e0f10\n", Hls::Failure::parseError },
        { "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"k\",IV=0xZZ\n",         Hls::Failure::parseError },
        { "#EXTM3U\n#EXT-X-MAP:BYTERANGE=\"100@0\"\n",        Hls::Failure::parseError },
    };

    for (auto& c : cases)
    {
        const auto m = parseMedia (c.text);
        EXPECT_EQ (m.failure, c.expected) << c.text;
    }

    EXPECT_EQ (parseMaster ("").failure, Hls::Failure::emptyResponse);
    EXPECT_EQ (parseMaster ("HTTP/1.1 404").failure, Hls::Failure::notAPlaylist);
    EXPECT_EQ (parseMaster ("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=\"oops\n").failure, Hls::Failure::parseError);
    EXPECT_EQ (parseMaster ("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=-5\nv.m3u8\n").failure, Hls::Failure::parseError);
    // A media playlist read as a master one names nothing to play.
    EXPECT_EQ (parseMaster (ffmpegLive()).failure, Hls::Failure::noAudio);

    EXPECT_STREQ (Hls::getFailureText (Hls::Failure::none), "");
    EXPECT_STREQ (Hls::getFailureText (Hls::Failure::emptyResponse), "Empty playlist response");
    EXPECT_STREQ (Hls::getFailureText (Hls::Failure::notAPlaylist), "Not an HLS playlist");
    EXPECT_STREQ (Hls::getFailureText (Hls::Failure::parseError), "Playlist parse error");
    EXPECT_STREQ (Hls::getFailureText (Hls::Failure::noAudio), "No audio in playlist");
    EXPECT_STREQ (Hls::getFailureText (Hls::Failure::tooLarge), "Playlist too large");
}

TEST (HlsKind, MediaTagsWinOverMasterTagsAndNamesCompareWhole)
{
    struct Case { const char* text; Hls::Kind expected; };
    const Case cases[] = {
        { "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nv.m3u8\n",                       Hls::Kind::master },
        { "#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"en\"\n",          Hls::Kind::master },
        { "#EXTM3U\n#EXT-X-TARGETDURATION:4\n",                                     Hls::Kind::media },
        { "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:3\n#EXTINF:4,\na.ts\n",                   Hls::Kind::media },
        // #EXT-X-MEDIA-SEQUENCE is not #EXT-X-MEDIA: a live playlist before its first segment.
        { "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:3\n",                                     Hls::Kind::media },
        { "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nv.m3u8\n#EXTINF:4,\na.ts\n",     Hls::Kind::media },
        { "\xef\xbb\xbf#EXTM3U\r\n#EXT-X-STREAM-INF:BANDWIDTH=1\r\nv.m3u8\r\n",     Hls::Kind::master },
    };
    for (auto& c : cases)
        EXPECT_EQ (Hls::kindOf (utf8 (c.text)), c.expected) << c.text;
}

//==============================================================================
TEST (HlsMediaPlaylist, FfmpegLiveOutputWithCrlfAndByteOrderMarkReadsTheSame)
{
    const auto plain = ffmpegLive ({}, "#EXT-X-DISCONTINUITY\n", {}, "#EXT-X-ENDLIST\n");
    const auto windows = utf8 ("\xef\xbb\xbf") + plain.replace ("\n", "\r\n");
    ASSERT_EQ (windows.toRawUTF8()[0], '\xef');

    for (auto& text : { plain, windows })
    {
        const auto m = parseMedia (text);
        ASSERT_EQ (m.failure, Hls::Failure::none);
        ASSERT_EQ (m.playlist.segments.size(), 3u);
        EXPECT_EQ (m.playlist.targetDuration, 4.0);
        EXPECT_EQ (m.playlist.mediaSequence, 17);
        EXPECT_TRUE (m.playlist.endList);

        // References join the playlist's directory, never its query.
        EXPECT_EQ (m.segment (0).url, "http://media.test/live/audio/index17.ts");
        EXPECT_EQ (m.segment (2).url, "http://media.test/live/audio/index19.ts");
        EXPECT_EQ (m.segment (0).sequence, 17);
        EXPECT_EQ (m.segment (2).sequence, 19);
        EXPECT_DOUBLE_EQ (m.segment (2).duration, 3.98);
        EXPECT_FALSE (m.segment (0).discontinuity);
        EXPECT_TRUE (m.segment (1).discontinuity);
        EXPECT_FALSE (m.segment (2).discontinuity);
        EXPECT_EQ (m.segment (0).key.method, Hls::Key::Method::none);
        EXPECT_FALSE (m.segment (0).key.iv.has_value());
        EXPECT_FALSE (m.segment (0).byteRangeOffset.has_value());
        EXPECT_TRUE (m.segment (0).mapUrl.isEmpty());
    }
}

TEST (HlsMediaPlaylist, VodHeaderValuesAndAnEmptyLivePlaylist)
{
    const auto vod = parseMedia ("#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-PLAYLIST-TYPE:VOD\n#EXT-X-TARGETDURATION:10\n"
                                 "#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-DISCONTINUITY-SEQUENCE:7\n#EXTINF:9.97667,\n"
                                 "/abs/path/seg0.ts\n#EXTINF:10,title here\nhttps://other.test/seg1.ts\n"
                                 "## a comment\n#EXT-X-UNKNOWN-TAG:1\n#EXTINF:.5\n../up/seg2.ts\n#EXT-X-ENDLIST\n");
    ASSERT_EQ (vod.failure, Hls::Failure::none);
    EXPECT_EQ (vod.playlist.playlistType, "VOD");
    EXPECT_EQ (vod.playlist.discontinuitySequence, 7);
    ASSERT_EQ (vod.playlist.segments.size(), 3u);
    EXPECT_EQ (vod.segment (0).url, "http://media.test/abs/path/seg0.ts");
    EXPECT_EQ (vod.segment (1).url, "https://other.test/seg1.ts");
    EXPECT_EQ (vod.segment (2).url, "http://media.test/live/up/seg2.ts");
    EXPECT_DOUBLE_EQ (vod.segment (2).duration, 0.5);

    const auto empty = parseMedia ("#EXTM3U\n#EXT-X-TARGETDURATION:6\n#EXT-X-MEDIA-SEQUENCE:4000000000\n");
    EXPECT_EQ (empty.failure, Hls::Failure::none);
    EXPECT_TRUE (empty.playlist.segments.empty());
    EXPECT_EQ (empty.playlist.mediaSequence, 4000000000);
    EXPECT_FALSE (empty.playlist.endList);
}

TEST (HlsMediaPlaylist, Fmp4MapsApplyUntilTheNextAndByteRangesContinueOnTheSameResource)
{
    // ffmpeg -hls_segment_type fmp4 -hls_flags single_file: one file, ranges, the init section first.
    const auto m = parseMedia ("#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:6\n#EXT-X-MEDIA-SEQUENCE:0\n"
                               "#EXT-X-MAP:URI=\"main.mp4\",BYTERANGE=\"812@0\"\n"
                               "#EXTINF:6.000000,\n#EXT-X-BYTERANGE:96480@812\nmain.mp4\n"
                               "#EXTINF:6.000000,\n#EXT-X-BYTERANGE:96215\nmain.mp4\n"
                               "#EXTINF:6.000000,\n#EXT-X-BYTERANGE:96300\nmain.mp4\n"
                               "#EXT-X-MAP:URI=\"init-2.mp4\"\n#EXT-X-DISCONTINUITY\n"
                               "#EXTINF:6.000000,\n#EXT-X-BYTERANGE:5000@0\nother.mp4\n"
                               "#EXTINF:6.000000,\nwhole.m4s\n#EXT-X-ENDLIST\n");
    ASSERT_EQ (m.failure, Hls::Failure::none);
    ASSERT_EQ (m.playlist.segments.size(), 5u);

    struct Expected { const char* map; int64_t mapOffset, mapLength; int64_t offset, length; };
    const Expected expected[] = {
        { "http://media.test/live/audio/main.mp4",   0, 812, 812,   96480 },
        { "http://media.test/live/audio/main.mp4",   0, 812, 97292, 96215 },
        { "http://media.test/live/audio/main.mp4",   0, 812, 193507, 96300 },
        { "http://media.test/live/audio/init-2.mp4", -1, -1, 0,     5000 },
        { "http://media.test/live/audio/init-2.mp4", -1, -1, -1,    -1 },
    };
    for (size_t i = 0; i < std::size (expected); ++i)
    {
        auto& s = m.segment (i);
        auto& e = expected[i];
        EXPECT_EQ (s.mapUrl, e.map) << i;
        EXPECT_EQ (s.mapOffset.value_or (-1), e.mapOffset) << i;
        EXPECT_EQ (s.mapLength.value_or (-1), e.mapLength) << i;
        EXPECT_EQ (s.byteRangeOffset.value_or (-1), e.offset) << i;
        EXPECT_EQ (s.byteRangeLength.value_or (-1), e.length) << i;
    }

    // A range without offset after a range of another resource, or after a whole segment, has
    // nothing to continue.
    EXPECT_EQ (parseMedia ("#EXTM3U\n#EXTINF:4,\n#EXT-X-BYTERANGE:10@0\na.ts\n#EXTINF:4,\n#EXT-X-BYTERANGE:10\nb.ts\n").failure,
               Hls::Failure::parseError);
    EXPECT_EQ (parseMedia ("#EXTM3U\n#EXTINF:4,\n#EXT-X-BYTERANGE:10@0\na.ts\n#EXTINF:4,\na.ts\n#EXTINF:4,\n#EXT-X-BYTERANGE:10\na.ts\n").failure,
               Hls::Failure::parseError);
}

TEST (HlsMediaPlaylist, KeysGiveTheirIvOrTheSequenceNumberBigEndian)
{
    const auto m = parseMedia ("#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXT-X-MEDIA-SEQUENCE:258\n"
                               "#EXT-X-KEY:METHOD=AES-128,URI=\"https://keys.test/k1?id=1\"\n"
                               "#EXTINF:4,\na.ts\n#EXTINF:4,\nb.ts\n"
                               "#EXT-X-KEY:METHOD=AES-128,URI=\"k2.bin\",IV=0x00000000000000000000000000000ABC\n"
                               "#EXTINF:4,\nc.ts\n"
                               "#EXT-X-KEY:METHOD=AES-128,URI=\"k3.bin\",IV=0X1f\n#EXTINF:4,\nd.ts\n"
                               "#EXT-X-KEY:METHOD=NONE\n#EXTINF:4,\ne.ts\n"
                               "#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"k4.bin\",KEYFORMAT=\"identity\"\n#EXTINF:4,\nf.ts\n"
                               // A DRM system's key beside the identity one: the identity one is what can be used.
                               "#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"k5.bin\"\n"
                               "#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"skd://drm\",KEYFORMAT=\"com.apple.streamingkeydelivery\"\n#EXTINF:4,\ng.ts\n"
                               "#EXT-X-KEY:METHOD=SAMPLE-AES-CTR,URI=\"https://drm.test/lic\",KEYFORMAT=\"urn:uuid:edef8ba9\"\n#EXTINF:4,\nh.ts\n");
    ASSERT_EQ (m.failure, Hls::Failure::none);
    ASSERT_EQ (m.playlist.segments.size(), 8u);

    using Iv = std::array<uint8_t, 16>;
    const auto ivOf = [] (std::initializer_list<std::pair<size_t, uint8_t>> bytes) { Iv iv {}; for (auto [i, b] : bytes) iv[i] = b; return iv; };

    EXPECT_EQ (m.segment (0).key.method, Hls::Key::Method::aes128);
    EXPECT_EQ (m.segment (0).key.url, "https://keys.test/k1?id=1");
    EXPECT_EQ (m.segment (0).key.iv, ivOf ({ { 14, 0x01 }, { 15, 0x02 } }));    // sequence 258
    EXPECT_EQ (m.segment (1).key.iv, ivOf ({ { 14, 0x01 }, { 15, 0x03 } }));
    EXPECT_EQ (m.segment (2).key.url, "http://media.test/live/audio/k2.bin");
    EXPECT_EQ (m.segment (2).key.iv, ivOf ({ { 14, 0x0a }, { 15, 0xbc } }));
    EXPECT_EQ (m.segment (3).key.iv, ivOf ({ { 15, 0x1f } }));
    EXPECT_EQ (m.segment (4).key.method, Hls::Key::Method::none);
    EXPECT_TRUE (m.segment (4).key.url.isEmpty());
    EXPECT_FALSE (m.segment (4).key.iv.has_value());
    EXPECT_EQ (m.segment (5).key.method, Hls::Key::Method::sampleAes);
    EXPECT_EQ (m.segment (5).key.iv, ivOf ({ { 14, 0x01 }, { 15, 0x07 } }));
    EXPECT_EQ (m.segment (6).key.url, "http://media.test/live/audio/k5.bin");
    EXPECT_EQ (m.segment (7).key.method, Hls::Key::Method::other);
    EXPECT_FALSE (m.segment (7).key.iv.has_value());
}

//==============================================================================
TEST (HlsProgramDateTime, DatesAreReadStrictlyWithTheirOffsets)
{
    struct Case { const char* date; std::optional<int64_t> expected; };   // none: not a date, the segment is undated
    const Case cases[] = {
        { "2026-12-18T10:00:00.000Z",       utcMs (2026, 12, 18, 10, 0, 0) },
        { "2026-12-18T10:00:00Z",           utcMs (2026, 12, 18, 10, 0, 0) },
        { "2026-12-18t10:00:00z",           utcMs (2026, 12, 18, 10, 0, 0) },
        { "2026-12-18T11:00:00.000+01:00",  utcMs (2026, 12, 18, 10, 0, 0) },
        { "2026-12-18T04:30:00-0530",       utcMs (2026, 12, 18, 10, 0, 0) },
        { "2026-12-18T12:00:00+02",         utcMs (2026, 12, 18, 10, 0, 0) },
        { "2026-12-18T00:30:00-10:00",      utcMs (2026, 12, 18, 10, 30, 0) },
        { "2026-12-18T10:00:00.5Z",         utcMs (2026, 12, 18, 10, 0, 0, 500) },
        { "2026-12-18T10:00:00.123456Z",    utcMs (2026, 12, 18, 10, 0, 0, 123) },
        { "2024-02-29T23:59:59.999Z",       utcMs (2024, 2, 29, 23, 59, 59, 999) },
        { "2000-02-29T00:00:00Z",           utcMs (2000, 2, 29, 0, 0, 0) },
        { "1969-12-31T23:59:59Z",           -1000 },
        { "2026-02-29T00:00:00Z",           std::nullopt },
        { "1900-02-29T00:00:00Z",           std::nullopt },
        { "2026-12-18T10:00:00",            std::nullopt },    // no offset: which day it is depends on where
        { "2026-12-18 10:00:00Z",           std::nullopt },
        { "2026-12-18T24:00:00Z",           std::nullopt },
        { "2026-13-01T00:00:00Z",           std::nullopt },
        { "2026-12-32T00:00:00Z",           std::nullopt },
        { "2026-12-18T10:60:00Z",           std::nullopt },
        { "2026-12-18T10:00:00.Z",          std::nullopt },
        { "2026-12-18T10:00:00Zjunk",       std::nullopt },
        { "2026-12-18T10:00:00+1:00",       std::nullopt },
        { "2026-12-18T10:00:00+24:00",      std::nullopt },
        { "26-12-18T10:00:00Z",             std::nullopt },
        { "",                               std::nullopt },
    };

    for (auto& c : cases)
    {
        const auto m = parseMedia (juce::String ("#EXTM3U\n#EXT-X-PROGRAM-DATE-TIME:") + c.date + "\n#EXTINF:4,\na.ts\n");
        ASSERT_EQ (m.failure, Hls::Failure::none) << c.date;
        EXPECT_EQ (m.segment (0).programDateTimeMs, c.expected) << c.date;
    }
}

TEST (HlsProgramDateTime, CarriedForwardByDurationsUntilTheNextOwnDate)
{
    const auto m = parseMedia ("#EXTM3U\n#EXTINF:4,\nundated.ts\n"
                               "#EXT-X-PROGRAM-DATE-TIME:2026-12-18T10:00:00.000Z\n#EXTINF:4.004,\na.ts\n"
                               "#EXTINF:4.004,\nb.ts\n#EXTINF:4.004,\nc.ts\n"
                               "#EXT-X-DISCONTINUITY\n#EXT-X-PROGRAM-DATE-TIME:2026-12-18T11:00:00.000Z\n#EXTINF:2,\nd.ts\n"
                               "#EXTINF:2,\ne.ts\n");
    ASSERT_EQ (m.failure, Hls::Failure::none);
    const auto base = utcMs (2026, 12, 18, 10, 0, 0);
    EXPECT_FALSE (m.segment (0).programDateTimeMs.has_value());
    EXPECT_EQ (m.segment (1).programDateTimeMs, base);
    EXPECT_EQ (m.segment (2).programDateTimeMs, base + 4004);
    EXPECT_EQ (m.segment (3).programDateTimeMs, base + 8008);
    EXPECT_EQ (m.segment (4).programDateTimeMs, base + 3600000);
    EXPECT_EQ (m.segment (5).programDateTimeMs, base + 3602000);
}

//==============================================================================
namespace
{
    struct ExpectedMarker
    {
        size_t segment;
        Type type;
        double offset;
        double planned;        // -1: none
        juce::String id;
    };

    void expectMarkers (const Media& m, const std::vector<ExpectedMarker>& expected, const juce::String& context)
    {
        std::vector<ExpectedMarker> found;
        for (size_t i = 0; i < m.playlist.segments.size(); ++i)
            for (auto& marker : m.segment (i).markers)
                found.push_back ({ i, marker.type, marker.offsetSeconds, marker.plannedDuration.value_or (-1.0), marker.id });

        ASSERT_EQ (found.size(), expected.size()) << context;
        for (size_t i = 0; i < found.size(); ++i)
        {
            EXPECT_EQ (found[i].segment, expected[i].segment) << context << " marker " << i;
            EXPECT_EQ (found[i].type, expected[i].type) << context << " marker " << i;
            EXPECT_NEAR (found[i].offset, expected[i].offset, 1e-9) << context << " marker " << i;
            EXPECT_NEAR (found[i].planned, expected[i].planned, 1e-6) << context << " marker " << i;
            EXPECT_EQ (found[i].id, expected[i].id) << context << " marker " << i;
        }
    }
}

TEST (HlsCueMarkers, EachDialectAttachesToTheSegmentItPrecedes)
{
    struct Case
    {
        const char* name;
        juce::String text;
        std::vector<ExpectedMarker> expected;
    };

    const Case cases[] = {
        { "bare cue-out and cue-in",
          ffmpegLive ({}, "#EXT-X-CUE-OUT\n", "#EXT-X-CUE-IN\n"),
          { { 1, Type::breakStart, 0, -1, {} }, { 2, Type::breakEnd, 0, -1, {} } } },
        { "cue-out with a number",
          ffmpegLive ("#EXT-X-CUE-OUT:30\n", "#EXT-X-CUE-OUT-CONT:4/30\n"),
          { { 0, Type::breakStart, 0, 30, {} } } },
        { "cue-out with DURATION and more attributes",
          ffmpegLive ({}, "#EXT-X-CUE-OUT:DURATION=29.97,BREAKID=\"b1\"\n"),
          { { 1, Type::breakStart, 0, 29.97, {} } } },
        { "cue-out whose duration is no number",
          ffmpegLive ({}, "#EXT-X-CUE-OUT:thirty\n"),
          { { 1, Type::breakStart, 0, -1, {} } } },
        { "window opens mid-break: ElapsedTime and Duration",
          ffmpegLive ("#EXT-X-CUE-OUT-CONT:ElapsedTime=5.5,Duration=30,SCTE35=/DAlAAAAAAAAAP/wFAUAAAABf+/+AAAAAAAAAAAAAAAAAGs=\n",
                      "#EXT-X-CUE-OUT-CONT:ElapsedTime=9.5,Duration=30\n", "#EXT-X-CUE-IN\n"),
          { { 0, Type::breakStart, 0, 24.5, {} }, { 2, Type::breakEnd, 0, -1, {} } } },
        { "window opens mid-break: elapsed/duration",
          ffmpegLive ({}, "#EXT-X-CUE-OUT-CONT:12/30\n", "#EXT-X-CUE-OUT-CONT:16/30\n"),
          { { 1, Type::breakStart, 0, 18, {} } } },
        { "window opens mid-break without a duration",
          ffmpegLive ("#EXT-X-CUE-OUT-CONT:ElapsedTime=5\n"),
          { { 0, Type::breakStart, 0, -1, {} } } },
        { "elapsed beyond the duration leaves nothing",
          ffmpegLive ("#EXT-X-CUE-OUT-CONT:40/30\n"),
          { { 0, Type::breakStart, 0, 0, {} } } },
        { "a second break after an end",
          ffmpegLive ("#EXT-X-CUE-OUT:8\n", "#EXT-X-CUE-IN\n", "#EXT-X-CUE-OUT:DURATION=4\n"),
          { { 0, Type::breakStart, 0, 8, {} }, { 1, Type::breakEnd, 0, -1, {} }, { 2, Type::breakStart, 0, 4, {} } } },
        { "tags after the last segment wait for the next refresh",
          ffmpegLive ({}, {}, {}, "#EXT-X-CUE-OUT:30\n"),
          {} },
    };

    for (auto& c : cases)
    {
        const auto m = parseMedia (c.text);
        ASSERT_EQ (m.failure, Hls::Failure::none) << c.name;
        expectMarkers (m, c.expected, c.name);
        EXPECT_TRUE (m.playlist.pendingMarkers.empty()) << c.name;
    }
}

TEST (HlsDateRangeMarkers, WithoutDatesTheyStandWhereTheirTagStands)
{
    struct Case
    {
        const char* name;
        juce::String text;
        std::vector<ExpectedMarker> expected;
    };

    const Case cases[] = {
        { "out with planned duration, then in",
          ffmpegLive ({}, "#EXT-X-DATERANGE:ID=\"ad1\",START-DATE=\"2026-12-18T10:00:04Z\",PLANNED-DURATION=15,SCTE35-OUT=0xFC30\n",
                      "#EXT-X-DATERANGE:ID=\"ad1\",START-DATE=\"2026-12-18T10:00:04Z\",DURATION=7.9,SCTE35-IN=0xFC30\n"),
          { { 1, Type::breakStart, 0, 15, "ad1" }, { 2, Type::breakEnd, 0, -1, "ad1" } } },
        { "DURATION before PLANNED-DURATION; END-DATE when neither",
          ffmpegLive ("#EXT-X-DATERANGE:ID=\"a\",START-DATE=\"2026-12-18T10:00:00Z\",DURATION=20,PLANNED-DURATION=30,SCTE35-OUT=0xFC\n",
                      "#EXT-X-DATERANGE:ID=\"b\",START-DATE=\"2026-12-18T10:00:00Z\",END-DATE=\"2026-12-18T10:00:12.5Z\",SCTE35-OUT=0xFC\n"),
          { { 0, Type::breakStart, 0, 20, "a" }, { 1, Type::breakStart, 0, 12.5, "b" } } },
        { "a repeated tag of one range counts once",
          ffmpegLive ("#EXT-X-DATERANGE:ID=\"r\",START-DATE=\"2026-12-18T10:00:00Z\",SCTE35-OUT=0xFC\n",
                      "#EXT-X-DATERANGE:ID=\"r\",START-DATE=\"2026-12-18T10:00:00Z\",SCTE35-OUT=0xFC\n"),
          { { 0, Type::breakStart, 0, -1, "r" } } },
        { "a date-range that is no break",
          ffmpegLive ("#EXT-X-DATERANGE:ID=\"p\",CLASS=\"com.example.programme\",START-DATE=\"2026-12-18T10:00:00Z\",DURATION=60\n"),
          {} },
        { "an unreadable date-range is skipped, the playlist is not",
          ffmpegLive ("#EXT-X-DATERANGE:ID=\"x,START-DATE=\"2026\",SCTE35-OUT=0xFC\n"),
          {} },
        { "splice_insert out of network, with its break duration",
          ffmpegLive ({}, juce::String ("#EXT-X-DATERANGE:ID=\"s1\",START-DATE=\"2026-12-18T10:00:00Z\",SCTE35-CMD=") + spliceInsertOut + "\n"),
          { { 1, Type::breakStart, 0, 5426421.0 / 90000.0, "s1" } } },
        { "splice_insert back to the network",
          ffmpegLive ({}, {}, juce::String ("#EXT-X-DATERANGE:ID=\"s2\",START-DATE=\"2026-12-18T10:00:00Z\",SCTE35-CMD=") + spliceInsertIn + "\n"),
          { { 2, Type::breakEnd, 0, -1, "s2" } } },
        { "an encrypted command, a time_signal, a cut command and no hex are ignored",
          ffmpegLive (juce::String ("#EXT-X-DATERANGE:ID=\"e\",START-DATE=\"2026-12-18T10:00:00Z\",SCTE35-CMD=") + spliceEncrypted + "\n"
                      "#EXT-X-DATERANGE:ID=\"t\",START-DATE=\"2026-12-18T10:00:00Z\",SCTE35-CMD=" + timeSignal + "\n"
                      "#EXT-X-DATERANGE:ID=\"c\",START-DATE=\"2026-12-18T10:00:00Z\",SCTE35-CMD=0xFC302F000000000000FFFFF01405480000\n"
                      "#EXT-X-DATERANGE:ID=\"h\",START-DATE=\"2026-12-18T10:00:00Z\",SCTE35-CMD=/DAvAAAAAAAA\n"),
          {} },
        { "one tag with OUT, IN and a duration gives both edges",
          ffmpegLive ("#EXT-X-DATERANGE:ID=\"both\",START-DATE=\"2026-12-18T10:00:00Z\",DURATION=8,SCTE35-OUT=0xFC,SCTE35-IN=0xFC\n"),
          { { 0, Type::breakStart, 0, 8, "both" }, { 0, Type::breakEnd, 0, -1, "both" } } },
    };

    for (auto& c : cases)
    {
        const auto m = parseMedia (c.text);
        ASSERT_EQ (m.failure, Hls::Failure::none) << c.name;
        expectMarkers (m, c.expected, c.name);
        EXPECT_TRUE (m.playlist.pendingMarkers.empty()) << c.name;
    }

    // Their dates are kept: the end of a range named by its start and duration.
    const auto m = parseMedia (cases[0].text);
    EXPECT_EQ (m.segment (1).markers.at (0).startDateMs, utcMs (2026, 12, 18, 10, 0, 4));
    EXPECT_EQ (m.segment (2).markers.at (0).startDateMs, utcMs (2026, 12, 18, 10, 0, 11, 900));
}

TEST (HlsDateRangeMarkers, WithDatesTheyGoWhereTheirDateFallsOrWaitForALaterRefresh)
{
    // Three dated segments: 10:00:00 + [0, 4), [4, 8), [8, 11.98).
    const juce::String pdt = "#EXT-X-PROGRAM-DATE-TIME:2026-12-18T10:00:00.000Z\n";
    const auto range = [] (const char* id, const char* start, const char* kind = "SCTE35-OUT=0xFC")
    {
        return juce::String ("#EXT-X-DATERANGE:ID=\"") + id + "\",START-DATE=\"" + start + "\"," + kind + "\n";
    };

    const auto m = parseMedia (ffmpegLive (pdt + range ("late-tag", "2026-12-18T10:00:09.5Z"),
                                           range ("in-first", "2026-12-18T10:00:01.25Z"),
                                           range ("early", "2026-12-18T09:59:00Z") + range ("edge", "2026-12-18T10:00:08Z", "SCTE35-IN=0xFC"),
                                           range ("future", "2026-12-18T10:00:11.98Z") + range ("no-date", "x")));
    ASSERT_EQ (m.failure, Hls::Failure::none);

    expectMarkers (m, {
        { 0, Type::breakStart, 0,    -1, "early" },
        { 0, Type::breakStart, 1.25, -1, "in-first" },
        { 2, Type::breakEnd,   0,    -1, "edge" },
        { 2, Type::breakStart, 1.5,  -1, "late-tag" },
    }, "dated");

    // The one past the last segment's end waits, and so does the date-less one after it.
    ASSERT_EQ (m.playlist.pendingMarkers.size(), 2u);
    EXPECT_EQ (m.playlist.pendingMarkers[0].id, "future");
    EXPECT_EQ (m.playlist.pendingMarkers[0].startDateMs, utcMs (2026, 12, 18, 10, 0, 11, 980));
    EXPECT_EQ (m.playlist.pendingMarkers[0].offsetSeconds, 0.0);
    EXPECT_EQ (m.playlist.pendingMarkers[1].id, "no-date");
    EXPECT_FALSE (m.playlist.pendingMarkers[1].startDateMs.has_value());

    // A date in a gap between dated spans goes to the start of the next one.
    const auto gap = parseMedia ("#EXTM3U\n" + pdt + "#EXTINF:4,\na.ts\n#EXT-X-DISCONTINUITY\n"
                                 "#EXT-X-PROGRAM-DATE-TIME:2026-12-18T10:01:00.000Z\n#EXTINF:4,\nb.ts\n"
                                 + range ("gap", "2026-12-18T10:00:30Z"));
    ASSERT_EQ (gap.failure, Hls::Failure::none);
    expectMarkers (gap, { { 1, Type::breakStart, 0, -1, "gap" } }, "gap");

    // The next refresh, with the window moved on, places the waiting range and names it again.
    const auto refreshed = parseMedia ("#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:19\n#EXT-X-PROGRAM-DATE-TIME:2026-12-18T10:00:08.000Z\n"
                                       "#EXTINF:3.98,\nindex19.ts\n" + range ("future", "2026-12-18T10:00:11.98Z")
                                       + "#EXTINF:4,\nindex20.ts\n");
    ASSERT_EQ (refreshed.failure, Hls::Failure::none);
    expectMarkers (refreshed, { { 1, Type::breakStart, 0, -1, "future" } }, "refreshed");
    EXPECT_TRUE (refreshed.playlist.pendingMarkers.empty());
}

//==============================================================================
TEST (HlsMasterPlaylist, VariantsAndAudioRenditionsAsPackagersWriteThem)
{
    const auto m = parseMaster ("#EXTM3U\n#EXT-X-VERSION:6\n#EXT-X-INDEPENDENT-SEGMENTS\n"
                                "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aac-lc\",NAME=\"English\",LANGUAGE=\"en\",DEFAULT=NO,AUTOSELECT=YES,CHANNELS=\"2\",URI=\"audio/en/prog.m3u8\"\n"
                                "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aac-lc\",NAME=\"Deutsch\",LANGUAGE=\"de\",DEFAULT=YES,AUTOSELECT=YES,CHANNELS=\"2\",URI=\"audio/de/prog.m3u8\"\n"
                                "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"ec3\",NAME=\"English 5.1\",LANGUAGE=\"en\",DEFAULT=YES,CHANNELS=\"16/JOC\",URI=\"audio/atmos/prog.m3u8\"\n"
                                "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"subs\",NAME=\"English\",URI=\"subs/en.m3u8\"\n"
                                "#EXT-X-STREAM-INF:BANDWIDTH=5105600,AVERAGE-BANDWIDTH=4400000,CODECS=\"avc1.640028,mp4a.40.2\",RESOLUTION=1920x1080,FRAME-RATE=25.000,AUDIO=\"aac-lc\",SUBTITLES=\"subs\"\n"
                                "video/1080p.m3u8\n"
                                "#EXT-X-STREAM-INF:BANDWIDTH=1205600,CODECS=\"avc1.4d401f,mp4a.40.2\",RESOLUTION=640x360,AUDIO=\"aac-lc\"\n"
                                "video/360p.m3u8\n"
                                "#EXT-X-STREAM-INF:BANDWIDTH=5900000,CODECS=\"avc1.640028,ec-3\",AUDIO=\"ec3\"\n"
                                "video/1080p-ec3.m3u8\n"
                                "#EXT-X-I-FRAME-STREAM-INF:BANDWIDTH=200000,URI=\"video/iframes.m3u8\"\n");
    ASSERT_EQ (m.failure, Hls::Failure::none);

    ASSERT_EQ (m.playlist.variants.size(), 3u);
    EXPECT_EQ (m.playlist.variants[0].url, "https://cdn.test/show/video/1080p.m3u8");
    EXPECT_EQ (m.playlist.variants[0].bandwidth, 5105600);
    EXPECT_EQ (m.playlist.variants[0].codecs, "avc1.640028,mp4a.40.2");
    EXPECT_EQ (m.playlist.variants[0].audioGroup, "aac-lc");
    EXPECT_EQ (m.playlist.variants[2].audioGroup, "ec3");

    ASSERT_EQ (m.playlist.audioRenditions.size(), 3u);
    const auto& de = m.playlist.audioRenditions[1];
    EXPECT_EQ (de.url, "https://cdn.test/show/audio/de/prog.m3u8");
    EXPECT_EQ (de.groupId, "aac-lc");
    EXPECT_EQ (de.name, "Deutsch");
    EXPECT_EQ (de.language, "de");
    EXPECT_TRUE (de.isDefault);
    EXPECT_TRUE (de.autoselect);
    EXPECT_FALSE (m.playlist.audioRenditions[0].isDefault);
    EXPECT_FALSE (m.playlist.audioRenditions[2].autoselect);
    EXPECT_EQ (m.playlist.audioRenditions[2].channels, "16/JOC");

    // The cheapest variant's group, its DEFAULT rendition.
    EXPECT_EQ (Hls::chooseAudioUrl (m.playlist), "https://cdn.test/show/audio/de/prog.m3u8");
}

TEST (HlsMasterPlaylist, TheCheapestRoadToTheAudioIsChosen)
{
    const juce::String head = "#EXTM3U\n";
    struct Case { const char* name; juce::String text; const char* expected; };
    const Case cases[] = {
        { "an audio-only variant beats the renditions",
          head + "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"x\",DEFAULT=YES,URI=\"r.m3u8\"\n"
                 "#EXT-X-STREAM-INF:BANDWIDTH=800000,CODECS=\"avc1.42e01e,mp4a.40.2\",AUDIO=\"a\"\nlow.m3u8\n"
                 "#EXT-X-STREAM-INF:BANDWIDTH=130000,CODECS=\"mp4a.40.2\"\naudio-hi.m3u8\n"
                 "#EXT-X-STREAM-INF:BANDWIDTH=70000,CODECS=\"mp4a.40.5\"\naudio-lo.m3u8\n",
          "https://cdn.test/show/audio-lo.m3u8" },
        { "audio with a text track is still audio-only",
          head + "#EXT-X-STREAM-INF:BANDWIDTH=800000,CODECS=\"avc1.42e01e,mp4a.40.2\"\nav.m3u8\n"
                 "#EXT-X-STREAM-INF:BANDWIDTH=900000,CODECS=\"ec-3,wvtt\"\naudio.m3u8\n",
          "https://cdn.test/show/audio.m3u8" },
        { "the first rendition with a URI when none is DEFAULT",
          head + "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"main\"\n"
                 "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"x\",URI=\"x.m3u8\"\n"
                 "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"y\",URI=\"y.m3u8\"\n"
                 "#EXT-X-STREAM-INF:BANDWIDTH=800000,AUDIO=\"a\"\nv.m3u8\n",
          "https://cdn.test/show/x.m3u8" },
        { "the group of the cheapest variant that names one",
          head + "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"hi\",NAME=\"x\",DEFAULT=YES,URI=\"hi.m3u8\"\n"
                 "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"lo\",NAME=\"x\",DEFAULT=YES,URI=\"lo.m3u8\"\n"
                 "#EXT-X-STREAM-INF:BANDWIDTH=100000,CODECS=\"avc1.42e01e,mp4a.40.2\"\nmuxed.m3u8\n"
                 "#EXT-X-STREAM-INF:BANDWIDTH=3000000,AUDIO=\"hi\"\nv-hi.m3u8\n"
                 "#EXT-X-STREAM-INF:BANDWIDTH=900000,AUDIO=\"lo\"\nv-lo.m3u8\n",
          "https://cdn.test/show/lo.m3u8" },
        { "renditions without URI: the audio is muxed into the cheapest variant",
          head + "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"main\",DEFAULT=YES\n"
                 "#EXT-X-STREAM-INF:BANDWIDTH=2000000,CODECS=\"avc1.4d401f,mp4a.40.2\",AUDIO=\"a\"\nhi.m3u8\n"
                 "#EXT-X-STREAM-INF:BANDWIDTH=500000,CODECS=\"avc1.4d401f,mp4a.40.2\",AUDIO=\"a\"\nlo.m3u8\n",
          "https://cdn.test/show/lo.m3u8" },
        { "a video-only variant carries no audio; equal bandwidths keep the first",
          head + "#EXT-X-STREAM-INF:BANDWIDTH=100000,CODECS=\"avc1.42e01e\"\nvideo-only.m3u8\n"
                 "#EXT-X-STREAM-INF:BANDWIDTH=600000\nfirst.m3u8\n"
                 "#EXT-X-STREAM-INF:BANDWIDTH=600000,CODECS=\"hvc1.1.6.L93.90,mp4a.40.2\"\nsecond.m3u8\n",
          "https://cdn.test/show/first.m3u8" },
        { "a variant without BANDWIDTH counts as the cheapest",
          head + "#EXT-X-STREAM-INF:BANDWIDTH=600000\na.m3u8\n#EXT-X-STREAM-INF:CODECS=\"mp4a.40.2,avc1.42e01e\"\nb.m3u8\n",
          "https://cdn.test/show/b.m3u8" },
    };

    for (auto& c : cases)
    {
        const auto m = parseMaster (c.text);
        ASSERT_EQ (m.failure, Hls::Failure::none) << c.name;
        EXPECT_EQ (Hls::chooseAudioUrl (m.playlist), c.expected) << c.name;
    }

    const auto videoOnly = parseMaster (head + "#EXT-X-STREAM-INF:BANDWIDTH=100000,CODECS=\"avc1.42e01e\"\nv.m3u8\n");
    EXPECT_EQ (videoOnly.failure, Hls::Failure::noAudio);
    EXPECT_TRUE (Hls::chooseAudioUrl ({}).isEmpty());
}

//==============================================================================
TEST (HlsUrls, EveryReferenceResolvesAsTheDashParserResolvesIt)
{
    const char* const bases[] = { "http://h/x/index.m3u8?token=a/b", "http://h", "https://h/a/../b/index.m3u8",
                                  "/srv/hls/index.m3u8", "file:///srv/hls/index.m3u8" };
    const char* const references[] = { "seg.ts", "a/b.ts", "../x.ts", "./y.ts", "z/..", "?q=1", "/abs.ts",
                                       "//cdn/x.ts", "https://o/x.ts", "seg.ts?t=../1", "seg#f", "a.b.ts" };

    juce::String text = "#EXTM3U\n";
    for (auto* reference : references)
        text << "#EXTINF:1,\n" << reference << "\n";

    for (auto* base : bases)
    {
        const auto m = parseMedia (text, base);
        ASSERT_EQ (m.failure, Hls::Failure::none);
        ASSERT_EQ (m.playlist.segments.size(), std::size (references)) << base;
        for (size_t i = 0; i < std::size (references); ++i)
            EXPECT_EQ (m.segment (i).url, DashManifestParser::resolveUrl (base, references[i])) << base << " + " << references[i];
    }
}

//==============================================================================
TEST (HlsUrls, ARemotePlaylistLeadsOnlyToHttpAndALocalOneMayNameFiles)
{
    const juce::String media = "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:5\n"
                               "#EXT-X-KEY:METHOD=AES-128,URI=\"data:text/plain;base64,AAAA\"\n"
                               "#EXTINF:4,\nfile:///etc/passwd\n#EXTINF:4,\n#EXT-X-CUE-OUT:10\nok.ts\n"
                               "#EXTINF:4,\n/var/media/local.ts\n"
                               "#EXT-X-MAP:URI=\"file:///tmp/init.mp4\"\n#EXTINF:4,\nafter-map.m4s\n";

    const auto remote = parseMedia (media);
    ASSERT_EQ (remote.failure, Hls::Failure::none);
    // Only "ok.ts" and the path joined to the host are http; the file: init drops what follows it.
    ASSERT_EQ (remote.playlist.segments.size(), 2u);
    EXPECT_EQ (remote.segment (0).url, "http://media.test/live/audio/ok.ts");
    EXPECT_EQ (remote.segment (0).sequence, 6);
    EXPECT_TRUE (remote.segment (0).discontinuity);
    EXPECT_TRUE (remote.segment (0).key.url.isEmpty());
    EXPECT_EQ (remote.segment (0).key.method, Hls::Key::Method::aes128);
    ASSERT_EQ (remote.segment (0).markers.size(), 1u);
    EXPECT_EQ (remote.segment (1).url, "http://media.test/var/media/local.ts");

    // A dropped segment's markers go on to the next one kept.
    const auto carried = parseMedia ("#EXTM3U\n#EXT-X-CUE-OUT:10\n#EXTINF:4,\nfile:///x.ts\n#EXTINF:4,\ny.ts\n");
    ASSERT_EQ (carried.playlist.segments.size(), 1u);
    ASSERT_EQ (carried.segment (0).markers.size(), 1u);
    EXPECT_EQ (carried.segment (0).markers[0].plannedDuration, 10.0);

    for (const juce::String local : { "/var/media/list.m3u8", "file:///var/media/list.m3u8" })
    {
        const auto m = parseMedia (media, local);
        ASSERT_EQ (m.failure, Hls::Failure::none);
        ASSERT_EQ (m.playlist.segments.size(), 4u) << local;
        EXPECT_EQ (m.segment (0).url, "file:///etc/passwd");
        EXPECT_EQ (m.segment (0).key.url, "data:text/plain;base64,AAAA");
        EXPECT_EQ (m.segment (3).mapUrl, "file:///tmp/init.mp4");
    }
    EXPECT_EQ (parseMedia (media, "/var/media/list.m3u8").segment (3).url, "/var/media/after-map.m4s");

    const auto master = parseMaster ("#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"x\",DEFAULT=YES,URI=\"file:///a.m3u8\"\n"
                                     "#EXT-X-STREAM-INF:BANDWIDTH=1,CODECS=\"mp4a.40.2\"\nfile:///audio.m3u8\n"
                                     "#EXT-X-STREAM-INF:BANDWIDTH=9,AUDIO=\"a\"\nv.m3u8\n");
    ASSERT_EQ (master.failure, Hls::Failure::none);
    ASSERT_EQ (master.playlist.variants.size(), 1u);
    EXPECT_TRUE (master.playlist.audioRenditions.empty());
    EXPECT_EQ (Hls::chooseAudioUrl (master.playlist), "https://cdn.test/show/v.m3u8");
}

//==============================================================================
TEST (HlsBounds, OversizedTextsAndLinesAreRefused)
{
    const auto started = std::chrono::steady_clock::now();

    // The text itself, and a single line of it.
    const auto huge = "#EXTM3U\n" + repeated ("#EXTINF:1,\nsegment-with-a-long-name-0000000001.ts\n", 450000);
    EXPECT_EQ (parseMedia (huge).failure, Hls::Failure::tooLarge);
    EXPECT_EQ (Hls::kindOf (huge), Hls::Kind::media);
    EXPECT_EQ (parseMedia ("#EXTM3U\n#EXTINF:1,\n" + repeated ("a", 70000) + "\n").failure, Hls::Failure::tooLarge);
    EXPECT_EQ (parseMaster ("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\n" + repeated ("a", 70000) + "\n").failure, Hls::Failure::tooLarge);

    EXPECT_LT (std::chrono::steady_clock::now() - started, quickly());
}

TEST (HlsBounds, SegmentVariantAndUrlCountsStopAtTheirBounds)
{
    const auto started = std::chrono::steady_clock::now();

    const auto many = "#EXTM3U\n" + repeated ("#EXTINF:1,\ns.ts\n", (int) Hls::maxSegments);
    const auto atBound = parseMedia (many);
    EXPECT_EQ (atBound.failure, Hls::Failure::none);
    EXPECT_EQ (atBound.playlist.segments.size(), Hls::maxSegments);
    EXPECT_EQ (parseMedia (many + "#EXTINF:1,\ns.ts\n").failure, Hls::Failure::tooLarge);
    EXPECT_EQ (parseMaster ("#EXTM3U\n" + repeated ("#EXT-X-STREAM-INF:BANDWIDTH=1\nv\n", (int) Hls::maxSegments + 1)).failure,
               Hls::Failure::tooLarge);

    // A long playlist URL joined to many short references would take gigabytes.
    const auto longBase = "http://media.test/" + repeated ("d/", 30000) + "index.m3u8";
    EXPECT_EQ (parseMedia ("#EXTM3U\n" + repeated ("#EXTINF:1,\ns.ts\n", 3000), longBase).failure, Hls::Failure::tooLarge);

    EXPECT_LT (std::chrono::steady_clock::now() - started, quickly());
}

TEST (HlsBounds, MarkerAndAttributeCountsStopAtTheirBounds)
{
    const auto started = std::chrono::steady_clock::now();

    // Markers: a hundred thousand and one cue tags before one segment.
    EXPECT_EQ (parseMedia ("#EXTM3U\n" + repeated ("#EXT-X-CUE-IN\n", (int) Hls::maxMarkers + 1) + "#EXTINF:1,\ns.ts\n").failure,
               Hls::Failure::tooLarge);

    // Attribute lists: too many attributes, or one quote left open to the end of a long line.
    const auto manyAttributes = "#EXT-X-KEY:METHOD=AES-128,URI=\"k\"," + repeated ("X=1,", (int) Hls::maxAttributes) + "IV=0x1\n";
    EXPECT_EQ (parseMedia ("#EXTM3U\n" + manyAttributes).failure, Hls::Failure::parseError);
    EXPECT_EQ (parseMedia ("#EXTM3U\n#EXT-X-MAP:URI=\"" + repeated ("a", 60000) + "\n").failure, Hls::Failure::parseError);

    EXPECT_LT (std::chrono::steady_clock::now() - started, quickly());
}

TEST (HlsBounds, NumbersAtTheirLimitsNeitherOverflowNorWrap)
{
    const auto m = parseMedia ("#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:9007199254740992\n#EXT-X-TARGETDURATION:86400\n"
                               "#EXT-X-PROGRAM-DATE-TIME:9999-12-31T23:59:59.999-23:59\n"
                               "#EXT-X-KEY:METHOD=AES-128,URI=\"k\"\n#EXT-X-BYTERANGE:9007199254740992@9007199254740992\n"
                               "#EXTINF:86400,\na.ts\n#EXT-X-BYTERANGE:9007199254740992\n#EXTINF:86400,\na.ts\n"
                               "#EXT-X-DATERANGE:ID=\"x\",START-DATE=\"0000-01-01T00:00:00Z\",DURATION=99999999999,SCTE35-OUT=0xFC\n"
                               "#EXTINF:0,\nb.ts\n");
    ASSERT_EQ (m.failure, Hls::Failure::none);
    ASSERT_EQ (m.playlist.segments.size(), 3u);
    EXPECT_EQ (m.segment (1).sequence, (int64_t (1) << 53) + 1);
    EXPECT_EQ (m.segment (1).byteRangeOffset, int64_t (1) << 54);
    EXPECT_EQ (m.segment (1).key.iv, (std::array<uint8_t, 16> { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x20, 0, 0, 0, 0, 0, 1 }));
    EXPECT_EQ (m.segment (2).programDateTimeMs, *m.segment (0).programDateTimeMs + 2 * 86400000);
    // The range's date lies before every segment, and its duration is beyond any break.
    ASSERT_EQ (m.segment (0).markers.size(), 1u);
    EXPECT_FALSE (m.segment (0).markers[0].plannedDuration.has_value());
}

TEST (HlsBounds, ManyDatedRangesArePlacedWithoutQuadraticWork)
{
    const auto started = std::chrono::steady_clock::now();

    std::string text = "#EXTM3U\n#EXT-X-PROGRAM-DATE-TIME:2026-12-18T00:00:00Z\n";
    const auto base = utcMs (2026, 12, 18, 0, 0, 0);
    constexpr int count = 60000;
    for (int i = 0; i < count; ++i)
        text += "#EXTINF:1,\ns" + std::to_string (i) + ".ts\n#EXT-X-DATERANGE:ID=\"r" + std::to_string (i) + "\",START-DATE=\""
              + juce::Time (base + (int64_t) (count - 1 - i) * 1000 + 500).toISO8601 (true).toStdString() + "\",SCTE35-OUT=0xFC\n";

    const auto m = parseMedia (juce::String::fromUTF8 (text.data(), (int) text.size()));
    ASSERT_EQ (m.failure, Hls::Failure::none);
    // Each range, written after segment i, dates itself into segment count - 1 - i at 0.5 s.
    for (const size_t i : { (size_t) 0, (size_t) 1234, (size_t) count - 1 })
    {
        ASSERT_EQ (m.segment (i).markers.size(), 1u) << i;
        EXPECT_EQ (m.segment (i).markers[0].id, "r" + juce::String (count - 1 - (int) i));
        EXPECT_NEAR (m.segment (i).markers[0].offsetSeconds, 0.5, 1e-9);
    }
    EXPECT_LT (std::chrono::steady_clock::now() - started, quickly());
}
