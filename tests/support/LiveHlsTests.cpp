// The live HLS stand-in, checked by ffmpeg's own HLS reader: it never ends, its window slides
// with the wall clock, and it carries the tone at the level asked for under any name.
#include "tests/support/HttpClient.h"
#include "tests/support/LocalHttpServer.h"
#include "tests/support/MediaMaker.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

using namespace halvarin::test;

namespace
{
    juce::String fetch (const juce::String& url)
    {
        const auto answer = httpGet (url);
        return answer.status == 200 ? answer.body : juce::String();
    }

    juce::int64 mediaSequence (const juce::String& playlist)
    {
        return playlist.fromFirstOccurrenceOf ("#EXT-X-MEDIA-SEQUENCE:", false, false).getLargeIntValue();
    }
}

TEST (LiveHls, ReadsInRealTimeAtTheTonesLevelUnderAnyOfManyNames)
{
    TempDir root ("live_hls_root");
    LocalHttpServer server (root.getFile());
    LiveHls live (server, -20.0);
    ASSERT_TRUE (live.isReady());

    juce::StringArray urls;
    for (int i = 0; i < 128; ++i)
        urls.add (live.url ("source" + juce::String (i)));

    const auto playlist = fetch (urls[127]);
    ASSERT_TRUE (playlist.startsWith ("#EXTM3U")) << playlist;
    EXPECT_FALSE (playlist.contains ("#EXT-X-ENDLIST"));
    int segments = 0;
    for (const auto& line : juce::StringArray::fromLines (playlist))
        segments += line.startsWith ("#EXTINF:") ? 1 : 0;
    EXPECT_EQ (segments, 4) << playlist;
    EXPECT_EQ (fetch (urls[0]), playlist) << "the names differ in their playlists";

    // Longer than the six pre-made segments: the stream must run on over the turn.
    const auto started = juce::Time::getMillisecondCounter();
    Reference measured;
    ASSERT_TRUE (measureWithFfmpeg (urls[64], measured, { "-re", "-t", "14" }));
    const auto elapsedMs = juce::Time::getMillisecondCounter() - started;

    EXPECT_NEAR (measured.integrated, -20.0, 0.3);
    EXPECT_NEAR ((double) measured.frames, 14.0 * 48000.0, 48000.0 * 0.1);
    EXPECT_GE (elapsedMs, 12000u) << "read faster than real time";

    const auto later = fetch (urls[127]);
    EXPECT_NEAR ((double) (mediaSequence (later) - mediaSequence (playlist)), elapsedMs / 2000.0, 1.5) << later;
    EXPECT_FALSE (later.contains ("#EXT-X-ENDLIST"));
}
