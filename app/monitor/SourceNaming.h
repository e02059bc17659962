#pragma once

#include <juce_core/juce_core.h>

/** Names under which a source is published (metrics labels, the log), chosen so that no
    credential a URL carries leaves the process.
*/
namespace SourceNaming
{
    /** The URL without user info, query and fragment: "https://u:p@host/a.m3u8?token=x"
        becomes "https://host/a.m3u8". Text that is not a "scheme://" URL comes back as it is. */
    juce::String stripUrlSecrets (const juce::String& url);

    /** What a URL is published as when it has no name of its own: its host, and of its path
        only the last segment ("https://cdn.example/live/SECRET/index.m3u8" becomes
        "cdn.example/…/index.m3u8", a one-segment path "host/segment", no path the host), so
        a token anywhere in the path, the user info, the query or the fragment never leaves the
        process. A video page ("…/watch?v=ID") keeps its video id: "www.youtube.com/watch?v=ID".
        Text that is not a "scheme://" URL (a local path) comes back as it is. */
    juce::String publishedUrlName (const juce::String& url);

    /** The name the user gave; else the device's name (device sources) or the source's
        publishedUrlName (streams). Control characters become spaces. */
    juce::String publishedName (const juce::String& givenName, bool isDevice, const juce::String& deviceNameOrUrl);
}
