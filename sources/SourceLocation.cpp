#include "SourceLocation.h"

#include <algorithm>
#include <iterator>
#include <optional>

namespace
{
    // Hosts of the service's main domain, on which only some paths are pages.
    constexpr const char* mainDomainHosts[] = { "youtube.com", "www.youtube.com", "m.youtube.com", "music.youtube.com" };
    constexpr const char* mainDomainPagePaths[] = { "/watch", "/live/", "/shorts/", "/embed/" };

    // Hosts on which every path is a page: the short-link, mobile and music hosts.
    constexpr const char* pageOnlyHosts[] = { "youtu.be", "m.youtube.com", "music.youtube.com" };

    struct HostAndPath
    {
        juce::String host, path;
    };

    /** The part after "http://" or "https://", the whole text when it has no scheme, nothing for another scheme. */
    std::optional<juce::String> withoutHttpScheme (const juce::String& url)
    {
        for (const juce::StringRef scheme : { "https://", "http://" })
            if (url.startsWith (scheme))
                return url.substring (scheme.length());

        const auto schemeEnd = url.indexOf ("://");
        if (schemeEnd >= 0 && schemeEnd + 1 == url.indexOfAnyOf ("/?#"))
            return std::nullopt;
        return url;
    }

    /** Host (without user information and port) and path of a lower-cased http(s) or scheme-less URL. */
    std::optional<HostAndPath> splitHostAndPath (const juce::String& url)
    {
        const auto rest = withoutHttpScheme (url);
        if (! rest)
            return std::nullopt;

        const auto authorityEnd = rest->indexOfAnyOf ("/?#");
        const auto authority = authorityEnd < 0 ? *rest : rest->substring (0, authorityEnd);
        const auto afterAuthority = authorityEnd < 0 ? juce::String() : rest->substring (authorityEnd);

        // Parsers disagree on what a backslash in an authority means; such a URL is nobody's page.
        if (authority.containsChar ('\\'))
            return std::nullopt;

        const auto hostAndPort = authority.fromLastOccurrenceOf ("@", false, false);
        if (! hostAndPort.fromFirstOccurrenceOf (":", false, false).containsOnly ("0123456789"))
            return std::nullopt;

        const auto pathEnd = afterAuthority.indexOfAnyOf ("?#");
        return HostAndPath { hostAndPort.upToFirstOccurrenceOf (":", false, false),
                             pathEnd < 0 ? afterAuthority : afterAuthority.substring (0, pathEnd) };
    }

    template <size_t size>
    bool isOneOf (const juce::String& text, const char* const (&values)[size])
    {
        return std::any_of (std::begin (values), std::end (values), [&] (const char* v) { return text == v; });
    }

    template <size_t size>
    bool startsWithOneOf (const juce::String& text, const char* const (&prefixes)[size])
    {
        return std::any_of (std::begin (prefixes), std::end (prefixes), [&] (const char* p) { return text.startsWith (p); });
    }
}

namespace SourceLocation
{
    SourceKind classify (const juce::String& location)
    {
        if (location.startsWith (devicePrefix))
            return SourceKind::Device;
        if (isVideoPage (location))
            return SourceKind::VideoPage;
        // Local manifests too: a presentation copied to disk plays as one served.
        if (location.containsIgnoreCase (".mpd"))
            return SourceKind::Manifest;
        if (location.containsIgnoreCase (".m3u8"))
            return SourceKind::Playlist;
        if (isUrl (location))
            return SourceKind::Stream;
        return SourceKind::MediaFile;
    }

    juce::String deviceNameOf (const juce::String& location)
    {
        return location.fromFirstOccurrenceOf (devicePrefix, false, false);
    }

    bool isUrl (const juce::String& text)
    {
        const auto colon = text.indexOf ("://");
        if (colon <= 0 || ! juce::CharacterFunctions::isLetter (text[0]))
            return false;

        return text.substring (0, colon).containsOnly ("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.");
    }

    bool isVideoPage (const juce::String& url)
    {
        const auto parts = splitHostAndPath (url.trim().toLowerCase());
        if (! parts)
            return false;

        if (isOneOf (parts->host, pageOnlyHosts) && parts->path.startsWith ("/"))
            return true;
        return isOneOf (parts->host, mainDomainHosts) && startsWithOneOf (parts->path, mainDomainPagePaths);
    }
}
