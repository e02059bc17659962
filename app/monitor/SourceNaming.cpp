#include "SourceNaming.h"

namespace SourceNaming
{
namespace
{
    juce::String withoutControlCharacters (const juce::String& text)
    {
        juce::String clean;
        clean.preallocateBytes (text.getNumBytesAsUTF8());

        for (auto p = text.getCharPointer(); ! p.isEmpty();)
        {
            const auto c = p.getAndAdvance();
            clean += (c < 0x20 || c == 0x7f) ? juce::juce_wchar (' ') : c;
        }

        return clean;
    }
}

juce::String stripUrlSecrets (const juce::String& url)
{
    const auto schemeEnd = url.indexOf ("://");
    if (schemeEnd <= 0)
        return url;

    const auto authorityStart = schemeEnd + 3;
    auto authorityEnd = url.indexOfAnyOf ("/?#", authorityStart);
    if (authorityEnd < 0)
        authorityEnd = url.length();

    // User info ends at the authority's last '@' (an unescaped '@' in a password included).
    const auto authority = url.substring (authorityStart, authorityEnd);
    const auto host = authority.fromLastOccurrenceOf ("@", false, false);

    auto rest = url.substring (authorityEnd);
    const auto queryOrFragment = rest.indexOfAnyOf ("?#");
    if (queryOrFragment >= 0)
        rest = rest.substring (0, queryOrFragment);

    return url.substring (0, authorityStart) + host + rest;
}

juce::String publishedUrlName (const juce::String& url)
{
    const auto schemeEnd = url.indexOf ("://");
    if (schemeEnd <= 0)
        return url;

    // The stripped URL's host (user info gone) and its path (query and fragment gone).
    const auto stripped = stripUrlSecrets (url).substring (schemeEnd + 3);
    const auto slash = stripped.indexOfChar ('/');
    const auto host = slash < 0 ? stripped : stripped.substring (0, slash);
    const auto segments = juce::StringArray::fromTokens (slash < 0 ? juce::String() : stripped.substring (slash), "/", {});

    juce::StringArray parts;
    for (const auto& segment : segments)
        if (segment.isNotEmpty())
            parts.add (segment);

    if (parts.isEmpty())
        return host;

    const auto last = parts[parts.size() - 1];
    if (last == "watch")
    {
        // The video id is the page's identity; anything else in its query may be personal.
        const auto query = url.fromFirstOccurrenceOf ("?", false, false).upToFirstOccurrenceOf ("#", false, false);
        for (const auto& pair : juce::StringArray::fromTokens (query, "&", {}))
            if (pair.startsWith ("v="))
                if (const auto id = pair.substring (2); id.isNotEmpty() && id.length() <= 64
                        && id.containsOnly ("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-"))
                    return host + (parts.size() == 1 ? "/watch" : "/" + juce::String::charToString ((juce::juce_wchar) 0x2026) + "/watch") + "?v=" + id;
    }

    if (parts.size() == 1)
        return host + "/" + last;
    return host + "/" + juce::String::charToString ((juce::juce_wchar) 0x2026) + "/" + last;
}

juce::String publishedName (const juce::String& givenName, bool isDevice, const juce::String& deviceNameOrUrl)
{
    if (givenName.isNotEmpty())
        return withoutControlCharacters (givenName);

    return withoutControlCharacters (isDevice ? deviceNameOrUrl : publishedUrlName (deviceNameOrUrl));
}
}
