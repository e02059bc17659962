// libFuzzer target: playlist text in, parse out. No network. Each input is read as a master and
// as a media playlist, remote and local (the rules on where their URLs may lead differ).

#include "streaming/HlsPlaylistParser.h"
#include "streaming/OutsideText.h"

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace
{
    namespace Hls = HlsPlaylistParser;

    bool leadsOffTheNetwork (const juce::String& url)
    {
        return url.isNotEmpty() && ! url.startsWithIgnoreCase ("http://") && ! url.startsWithIgnoreCase ("https://");
    }

    void checkFailure (Hls::Failure failure)
    {
        if (failure != Hls::Failure::none && juce::String (Hls::getFailureText (failure)).isEmpty())
            __builtin_trap();
    }

    void checkMarker (const Hls::Marker& marker, double segmentDuration)
    {
        // Within the segment it is attached to, and a planned duration within its bound.
        if (! (marker.offsetSeconds >= 0.0) || (marker.offsetSeconds > 0.0 && marker.offsetSeconds >= segmentDuration))
            __builtin_trap();
        if (marker.plannedDuration && ! (*marker.plannedDuration >= 0.0 && *marker.plannedDuration <= Hls::maxBreakDuration))
            __builtin_trap();
    }

    void parseMediaAs (const juce::String& text, const juce::String& url, bool remote)
    {
        Hls::MediaPlaylist playlist;
        const auto failure = Hls::parseMedia (text, url, playlist);
        checkFailure (failure);
        if (failure != Hls::Failure::none)
            return;

        if (playlist.segments.size() > Hls::maxSegments)
            __builtin_trap();

        int64_t previous = playlist.mediaSequence - 1;
        for (auto& segment : playlist.segments)
        {
            if (! std::isfinite (segment.duration) || segment.duration < 0.0 || segment.sequence <= previous)
                __builtin_trap();
            previous = segment.sequence;
            if (remote && (leadsOffTheNetwork (segment.url) || leadsOffTheNetwork (segment.mapUrl) || leadsOffTheNetwork (segment.key.url)))
                __builtin_trap();
            if (segment.key.method == Hls::Key::Method::none && segment.key.iv)
                __builtin_trap();
            for (auto& marker : segment.markers)
                checkMarker (marker, segment.duration);
        }
        for (auto& marker : playlist.pendingMarkers)
            checkMarker (marker, 0.0);
    }

    void parseMasterAs (const juce::String& text, const juce::String& url, bool remote)
    {
        Hls::MasterPlaylist playlist;
        const auto failure = Hls::parseMaster (text, url, playlist);
        checkFailure (failure);

        const auto chosen = Hls::chooseAudioUrl (playlist);
        // A success has audio to measure; a parse that stops early may leave some behind.
        if ((failure == Hls::Failure::none && chosen.isEmpty()) || (failure == Hls::Failure::noAudio && chosen.isNotEmpty()))
            __builtin_trap();
        if (remote && leadsOffTheNetwork (chosen))
            __builtin_trap();
    }
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    if (size > (size_t) Hls::maxPlaylistBytes)
        return 0;

    const auto text = OutsideText::fromBytes (data, size);
    (void) Hls::kindOf (text);
    parseMediaAs (text, "http://127.0.0.1:8080/live/audio/index.m3u8", true);
    parseMediaAs (text, "file:///tmp/live/index.m3u8", false);
    parseMasterAs (text, "https://127.0.0.1:8443/show/master.m3u8?token=1", true);
    parseMasterAs (text, "/tmp/show/master.m3u8", false);
    return 0;
}
