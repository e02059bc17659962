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

    /** The name the user gave; else the device's name (device sources) or the source's URL or
        path without its secrets (streams). Control characters become spaces. */
    juce::String publishedName (const juce::String& givenName, bool isDevice, const juce::String& deviceNameOrUrl);
}
