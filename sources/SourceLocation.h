#pragma once

#include <juce_core/juce_core.h>

/** What a location names: the one place that tells a device from a stream, a manifest, a video
    page or a local media file, for the command line, the window and the registry alike. */
enum class SourceKind
{
    Device,      // "device:" (the default input) or "device:NAME"
    VideoPage,   // a page of the video service, resolved to a media address through yt-dlp
    Manifest,    // a DASH manifest, played segment by segment
    Playlist,    // an HLS playlist, played segment by segment
    Stream,      // any other URL FFmpeg opens (Icecast, file:, ...)
    MediaFile    // anything else: a local path
};

/** What the user chose a source to be: the window's device / stream choice. */
enum class SourceType : int32_t
{
    Device = 0,
    Stream = 1
};

namespace SourceLocation
{
    inline constexpr const char* devicePrefix = "device:";

    /** The kind of a location as the user gave it. */
    SourceKind classify (const juce::String& location);

    /** The device name of a "device:" location. */
    juce::String deviceNameOf (const juce::String& location);

    /** "scheme://..." with a scheme as RFC 3986 spells one. */
    bool isUrl (const juce::String& text);

    /** A page of the video service, told by host and path: a mention of a page elsewhere (in
        a query, as user information, a look-alike host) is an ordinary URL. Only http(s), or
        typed without a scheme. */
    bool isVideoPage (const juce::String& url);
}
