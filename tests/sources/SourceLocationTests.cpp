#include "sources/SourceLocation.h"

#include <gtest/gtest.h>

// One place tells what a location is; the command line, the window and the registry all ask it.
TEST (SourceLocationTest, ClassifiesEveryKindOfLocation)
{
    const std::pair<const char*, SourceKind> cases[] = {
        { "device:",                                        SourceKind::Device },
        { "device:Halvarin Eight",                          SourceKind::Device },
        { "https://www.youtube.com/watch?v=abc",            SourceKind::VideoPage },
        { "youtu.be/abc",                                   SourceKind::VideoPage },
        { "https://cdn.example/live/manifest.mpd",          SourceKind::Manifest },
        { "https://cdn.example/live/Manifest.MPD?token=1",  SourceKind::Manifest },
        { "/srv/media/copied/manifest.mpd",                 SourceKind::Manifest },
        { "https://cdn.example/live/master.m3u8?token=a",   SourceKind::Playlist },
        { "/srv/media/copied/index.M3U8",                   SourceKind::Playlist },
        { "file:///srv/media/x.mp3",                        SourceKind::Stream },
        { "https://example.com/?next=youtu.be/x",           SourceKind::Stream },
        { "recordings/show.wav",                            SourceKind::MediaFile },
        { "/srv/media/backup.mp4",                          SourceKind::MediaFile },
        { "-odd name.wav",                                  SourceKind::MediaFile },
        { "1http://not-a-scheme",                           SourceKind::MediaFile },
        { "Device:capitalised",                             SourceKind::MediaFile },
    };
    for (const auto& [location, kind] : cases)
        EXPECT_EQ (SourceLocation::classify (location), kind) << location;

    EXPECT_EQ (SourceLocation::deviceNameOf ("device:Studio A"), "Studio A");
    EXPECT_EQ (SourceLocation::deviceNameOf ("device:"), "");
}

// Pages are told by host and path; a mention of a page elsewhere (query, user information, a
// look-alike host) makes an ordinary stream URL.
TEST (SourceLocationTest, RecognisesVideoPagesByHostAndPath)
{
    const std::pair<const char*, bool> cases[] = {
        { "https://www.youtube.com/watch?v=abc", true },
        { "http://youtube.com/watch?v=abc", true },
        { "youtube.com/watch?v=abc", true },                        // typed without a scheme
        { "www.youtube.com/watch?v=abc", true },
        { "https://youtu.be/abc", true },
        { "https://youtu.be/abc?t=10", true },
        { "https://www.youtube.com/live/abc", true },
        { "https://youtube.com/shorts/abc", true },
        { "https://www.youtube.com/embed/abc", true },
        { "https://m.youtube.com/", true },
        { "https://m.youtube.com/watch?v=abc", true },
        { "https://music.youtube.com/playlist?list=x", true },
        { "https://www.youtube.com:443/watch?v=abc", true },
        { "https://user@www.youtube.com/watch?v=abc", true },
        { "  HTTPS://WWW.YOUTUBE.COM/WATCH?V=ABC  ", true },
        { "\tyoutu.be/abc\n", true },
        { "https://www.youtube.com/", false },                      // the home page
        { "https://www.youtube.com", false },
        { "https://www.youtube.com/channel/xyz", false },
        { "https://youtu.be", false },
        { "https://m.youtube.com", false },
        { "https://example.com/?next=youtu.be/x", false },          // mentioned in a query string
        { "https://example.com/r?next=https://www.youtube.com/watch?v=x", false },
        { "https://www.youtube.com/redirect?q=/watch", false },
        { "https://example.com/youtube.com/watch?v=x", false },     // mentioned in a path
        { "https://example.com/#youtu.be/x", false },
        { "https://youtube.com.evil.example/watch?v=x", false },    // look-alike hosts
        { "https://notyoutube.com/watch?v=x", false },
        { "https://www.youtube.com.evil.example/watch?v=x", false },
        { "https://evil-youtu.be/x", false },
        { "https://youtube.com@evil.example/watch?v=x", false },    // user information, then the real host
        { "https://youtu.be:x@evil.example/x", false },
        { "https://evil.example\\@youtube.com/watch?v=x", false },
        { "https://youtube.com:evil/watch?v=x", false },
        { "ftp://youtube.com/watch?v=x", false },                   // only http(s)
        { "file://youtu.be/x", false },
        { "javascript:youtu.be/x", false },
        { "https://example.com/stream.m3u8", false },
        { "", false },
    };
    for (const auto& [url, expected] : cases)
        EXPECT_EQ (SourceLocation::isVideoPage (url), expected) << url;
}

