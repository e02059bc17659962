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

juce::String publishedName (const juce::String& givenName, bool isDevice, const juce::String& deviceNameOrUrl)
{
    if (givenName.isNotEmpty())
        return withoutControlCharacters (givenName);

    return withoutControlCharacters (isDevice ? deviceNameOrUrl : stripUrlSecrets (deviceNameOrUrl));
}
}
