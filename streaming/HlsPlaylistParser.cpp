// The HLS playlist parser: playlist text in, variants or segments and their ad-break markers out.
// Its own unit, apart from any decoder's thread and FFmpeg code, so that the tests and the fuzzer
// link it alone. The work is done on the UTF-8 bytes: every tag, attribute name and number is
// ASCII, and byte views keep each line's reading linear.

#include "HlsPlaylistParser.h"

#include "DashManifestParser.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace HlsPlaylistParser
{
namespace
{
    using View = std::string_view;

    juce::String toString (View text)
    {
        return juce::String::fromUTF8 (text.data(), (int) text.size());
    }

    bool isBlank (char c) noexcept { return c == ' ' || c == '\t' || c == '\r'; }
    bool isDigit (char c) noexcept { return c >= '0' && c <= '9'; }
    char lower (char c) noexcept   { return c >= 'A' && c <= 'Z' ? (char) (c + 32) : c; }

    View trim (View text) noexcept
    {
        while (! text.empty() && isBlank (text.front())) text.remove_prefix (1);
        while (! text.empty() && isBlank (text.back()))  text.remove_suffix (1);
        return text;
    }

    bool equalsIgnoreCase (View a, View b) noexcept
    {
        return a.size() == b.size() && std::equal (a.begin(), a.end(), b.begin(), [] (char x, char y) { return lower (x) == lower (y); });
    }

    //==============================================================================
    /** The lines after #EXTM3U, trimmed, blank ones skipped. A line longer than maxLineBytes
        ends the reading and marks it too long. */
    class Lines
    {
    public:
        explicit Lines (View body) noexcept : rest (body) {}

        bool next (View& line) noexcept
        {
            while (! rest.empty() && ! tooLong)
            {
                const auto end = rest.find ('\n');
                const auto raw = rest.substr (0, end);
                rest.remove_prefix (end == View::npos ? rest.size() : end + 1);
                if (raw.size() > maxLineBytes)
                    tooLong = true;
                else if (line = trim (raw); ! line.empty())
                    return true;
            }
            return false;
        }

        bool tooLong = false;

    private:
        View rest;
    };

    /** Checks the text's size and its first line; on success body holds what follows that line. */
    Failure open (const juce::String& text, View& body)
    {
        const auto size = text.getNumBytesAsUTF8();
        if ((int64_t) size > maxPlaylistBytes)
            return Failure::tooLarge;

        View all (text.toRawUTF8(), size);
        if (all.substr (0, 3) == "\xef\xbb\xbf")
            all.remove_prefix (3);
        if (all.find_first_not_of (" \t\r\n") == View::npos)
            return Failure::emptyResponse;

        const auto end = all.find ('\n');
        if (trim (all.substr (0, end)) != "#EXTM3U")
            return Failure::notAPlaylist;
        body = end == View::npos ? View() : all.substr (end + 1);
        return Failure::none;
    }

    enum class Tag
    {
        other, extinf, targetDuration, mediaSequence, discontinuitySequence, endList, playlistType,
        discontinuity, byteRange, key, map, programDateTime, cueOut, cueOutCont, cueIn, dateRange,
        streamInf, media
    };

    /** The tag a line holds, and its value (what follows the ":"). A URI line is Tag::other with
        isUri set; a comment is Tag::other. */
    Tag tagOf (View line, View& value, bool& isUri) noexcept
    {
        static constexpr std::pair<View, Tag> tags[] = {
            { "#EXTINF", Tag::extinf }, { "#EXT-X-TARGETDURATION", Tag::targetDuration },
            { "#EXT-X-MEDIA-SEQUENCE", Tag::mediaSequence }, { "#EXT-X-DISCONTINUITY-SEQUENCE", Tag::discontinuitySequence },
            { "#EXT-X-ENDLIST", Tag::endList }, { "#EXT-X-PLAYLIST-TYPE", Tag::playlistType },
            { "#EXT-X-DISCONTINUITY", Tag::discontinuity }, { "#EXT-X-BYTERANGE", Tag::byteRange },
            { "#EXT-X-KEY", Tag::key }, { "#EXT-X-MAP", Tag::map }, { "#EXT-X-PROGRAM-DATE-TIME", Tag::programDateTime },
            { "#EXT-X-CUE-OUT", Tag::cueOut }, { "#EXT-X-CUE-OUT-CONT", Tag::cueOutCont }, { "#EXT-X-CUE-IN", Tag::cueIn },
            { "#EXT-X-DATERANGE", Tag::dateRange }, { "#EXT-X-STREAM-INF", Tag::streamInf }, { "#EXT-X-MEDIA", Tag::media },
        };

        isUri = line.front() != '#';
        if (isUri || line.substr (0, 4) != "#EXT")
            return Tag::other;

        const auto colon = line.find (':');
        const auto name = line.substr (0, colon);
        value = colon == View::npos ? View() : trim (line.substr (colon + 1));
        for (auto& [text, tag] : tags)
            if (name == text)
                return tag;
        return Tag::other;
    }

    //==============================================================================
    // Numbers as playlists write them: no sign, no exponent, nothing around them.

    std::optional<int64_t> parseInteger (View text, int64_t max) noexcept
    {
        if (text.empty())
            return std::nullopt;

        int64_t value = 0;
        for (const char c : text)
        {
            if (! isDigit (c) || value > (max - (c - '0')) / 10)
                return std::nullopt;
            value = value * 10 + (c - '0');
        }
        return value;
    }

    std::optional<double> parseDecimal (View text, double max) noexcept
    {
        if (text.empty() || ! (isDigit (text.front()) || (text.front() == '.' && text.size() > 1 && isDigit (text[1]))))
            return std::nullopt;

        double value = 0.0;
        const auto [end, error] = std::from_chars (text.data(), text.data() + text.size(), value, std::chars_format::fixed);
        if (error != std::errc() || end != text.data() + text.size() || ! std::isfinite (value) || value > max)
            return std::nullopt;
        return value;
    }

    int hexValue (char c) noexcept
    {
        if (isDigit (c)) return c - '0';
        if (lower (c) >= 'a' && lower (c) <= 'f') return lower (c) - 'a' + 10;
        return -1;
    }

    /** A "0x..." hexadecimal sequence as bytes, right-aligned in maxBytes; nullopt when it is not
        one or is longer. */
    std::optional<std::vector<uint8_t>> parseHex (View text, size_t maxBytes)
    {
        if (text.size() < 3 || text[0] != '0' || lower (text[1]) != 'x' || text.size() - 2 > maxBytes * 2)
            return std::nullopt;

        text.remove_prefix (2);
        std::vector<uint8_t> bytes ((text.size() + 1) / 2);
        for (size_t i = 0; i < text.size(); ++i)
        {
            const int digit = hexValue (text[text.size() - 1 - i]);
            if (digit < 0)
                return std::nullopt;
            bytes[bytes.size() - 1 - i / 2] |= (uint8_t) (digit << (4 * (i % 2)));
        }
        return bytes;
    }

    //==============================================================================
    // Dates: RFC 3339's date-time, as the playlist's dates are written, nothing looser.

    int64_t daysFromCivil (int64_t y, int64_t m, int64_t d) noexcept
    {
        y -= m <= 2 ? 1 : 0;
        const int64_t era = (y >= 0 ? y : y - 399) / 400;
        const int64_t yearOfEra = y - era * 400;
        const int64_t dayOfYear = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
        const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
        return era * 146097 + dayOfEra - 719468;
    }

    int daysInMonth (int year, int month) noexcept
    {
        static constexpr int days[] = { 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31 };
        const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
        return month == 2 && leap ? 29 : days[month - 1];
    }

    /** Reads exactly `count` digits at text[at], moving at past them. */
    bool readDigits (View text, size_t& at, size_t count, int& value) noexcept
    {
        if (text.size() < at + count)
            return false;
        value = 0;
        for (size_t i = 0; i < count; ++i, ++at)
        {
            if (! isDigit (text[at]))
                return false;
            value = value * 10 + (text[at] - '0');
        }
        return true;
    }

    bool readChar (View text, size_t& at, char expected) noexcept
    {
        if (at >= text.size() || lower (text[at]) != lower (expected))
            return false;
        ++at;
        return true;
    }

    /** "2026-12-18T10:00:00.000Z", "...+01:00", "...-0530", "...+01" in ms since 1970 UTC. */
    std::optional<int64_t> parseDate (View text) noexcept
    {
        size_t at = 0;
        int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
        if (! (readDigits (text, at, 4, year) && readChar (text, at, '-') && readDigits (text, at, 2, month)
               && readChar (text, at, '-') && readDigits (text, at, 2, day) && readChar (text, at, 'T')
               && readDigits (text, at, 2, hour) && readChar (text, at, ':') && readDigits (text, at, 2, minute)
               && readChar (text, at, ':') && readDigits (text, at, 2, second)))
            return std::nullopt;

        if (month < 1 || month > 12 || day < 1 || day > daysInMonth (year, month) || hour > 23 || minute > 59 || second > 60)
            return std::nullopt;

        int64_t millis = 0;
        if (readChar (text, at, '.'))
        {
            const auto first = at;
            for (int64_t scale = 100; at < text.size() && isDigit (text[at]); ++at, scale /= 10)
                millis += (text[at] - '0') * scale;
            if (at == first)
                return std::nullopt;
        }

        int64_t offsetMinutes = 0;
        if (! readChar (text, at, 'Z'))
        {
            if (at >= text.size() || (text[at] != '+' && text[at] != '-'))
                return std::nullopt;
            const int sign = text[at++] == '-' ? -1 : 1;
            int offsetHours = 0, offsetMins = 0;
            if (! readDigits (text, at, 2, offsetHours))
                return std::nullopt;
            if (at < text.size())
            {
                readChar (text, at, ':');
                if (! readDigits (text, at, 2, offsetMins))
                    return std::nullopt;
            }
            if (offsetHours > 23 || offsetMins > 59)
                return std::nullopt;
            offsetMinutes = sign * (offsetHours * 60 + offsetMins);
        }

        if (at != text.size())
            return std::nullopt;

        const auto seconds = daysFromCivil (year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offsetMinutes * 60;
        return seconds * 1000 + millis;
    }

    //==============================================================================
    /** A tag's attribute list: NAME=VALUE pairs, a value quoted or not. Names compare in any
        letter case, for the cue dialects that write "Duration". */
    class Attributes
    {
    public:
        /** False when the list is malformed (a quote left open, a name without "=") or holds
            more than maxAttributes. */
        bool read (View list)
        {
            entries.clear();
            for (size_t at = 0; at < list.size();)
            {
                const auto equals = list.find ('=', at);
                if (equals == View::npos || entries.size() == maxAttributes)
                    return false;

                const auto name = trim (list.substr (at, equals - at));
                if (name.empty() || name.find_first_of (",\"") != View::npos)
                    return false;

                at = equals + 1;
                while (at < list.size() && isBlank (list[at]))
                    ++at;

                View value;
                if (at < list.size() && list[at] == '"')
                {
                    const auto close = list.find ('"', at + 1);
                    if (close == View::npos)
                        return false;
                    value = list.substr (at + 1, close - at - 1);
                    at = close + 1;
                }
                else
                {
                    const auto comma = list.find (',', at);
                    value = trim (list.substr (at, comma == View::npos ? View::npos : comma - at));
                    at = comma == View::npos ? list.size() : comma;
                }

                while (at < list.size() && isBlank (list[at]))
                    ++at;
                if (at < list.size() && list[at++] != ',')
                    return false;

                entries.push_back ({ name, value });
            }
            return true;
        }

        std::optional<View> find (View name) const noexcept
        {
            for (auto& entry : entries)
                if (equalsIgnoreCase (entry.first, name))
                    return entry.second;
            return std::nullopt;
        }

        juce::String text (View name) const
        {
            const auto value = find (name);
            return value ? toString (*value) : juce::String();
        }

        bool isYes (View name) const noexcept
        {
            const auto value = find (name);
            return value && equalsIgnoreCase (*value, "YES");
        }

        /** A decimal attribute: nullopt when absent or not a number within max. */
        std::optional<double> decimal (View name, double max) const noexcept
        {
            const auto value = find (name);
            return value ? parseDecimal (*value, max) : std::nullopt;
        }

    private:
        std::vector<std::pair<View, View>> entries;
    };

    //==============================================================================
    /** Resolves the playlist's references within the bound on their total size, and tells which
        may be kept: a remote playlist's lead only to http(s). */
    class Urls
    {
    public:
        explicit Urls (const juce::String& playlistUrl)
            : base (playlistUrl), baseDirectory (DashManifestParser::resolveUrl (playlistUrl, {})),
              baseBytes (playlistUrl.getNumBytesAsUTF8()),
              remoteOnly (! DashManifestParser::isLocalManifest (playlistUrl))
        {
        }

        /** False once the bound is reached; url is then left as it was. */
        bool resolve (View reference, juce::String& url)
        {
            // The bound is checked before the text is built: a long base times many entries
            // would otherwise ask for gigabytes first.
            if (usedBytes + baseBytes + reference.size() > maxUrlBytes)
                return false;
            url = isPlain (reference) ? baseDirectory + toString (reference)
                                      : DashManifestParser::resolveUrl (base, toString (reference));
            usedBytes += url.getNumBytesAsUTF8();
            return true;
        }

        bool isAllowed (const juce::String& url) const { return ! remoteOnly || DashManifestParser::isHttp (url); }

    private:
        // The common reference ("seg-42.ts") joins the base's directory, found once, rather than
        // taking the base apart for every segment; anything that may hold a scheme, a query or a
        // dot segment takes the full resolution.
        static bool isPlain (View reference) noexcept
        {
            return ! reference.empty() && reference.front() != '/' && reference.find_first_of (":?#") == View::npos
                && reference.find ("./") == View::npos && reference.back() != '.';
        }

        const juce::String base, baseDirectory;
        const size_t baseBytes;
        const bool remoteOnly;
        size_t usedBytes = 0;

        JUCE_DECLARE_NON_COPYABLE (Urls)
    };

    //==============================================================================
    enum class CodecKind { audio, video, text };

    CodecKind codecKind (View codec) noexcept
    {
        static constexpr View audio[] = { "mp4a", "ac-3", "ec-3", "ac-4", "opus", "flac", "alac", "mp3", "vorbis",
                                          "dtsc", "dtse", "dtsh", "dtsl", "dtsx", "mha1", "mhm1" };
        static constexpr View text[] = { "wvtt", "stpp", "tx3g", "c608", "c708" };

        const auto family = trim (codec.substr (0, codec.find ('.')));
        if (family.empty())
            return CodecKind::text;   // an empty entry ("mp4a.40.2,") names nothing
        for (auto name : audio)
            if (equalsIgnoreCase (family, name))
                return CodecKind::audio;
        for (auto name : text)
            if (equalsIgnoreCase (family, name))
                return CodecKind::text;
        return CodecKind::video;
    }

    struct CodecMix
    {
        bool audio = false, video = false;
    };

    CodecMix codecMix (const juce::String& codecs)
    {
        CodecMix mix;
        View rest (codecs.toRawUTF8(), codecs.getNumBytesAsUTF8());
        while (! rest.empty())
        {
            const auto comma = rest.find (',');
            const auto kind = codecKind (rest.substr (0, comma));
            mix.audio = mix.audio || kind == CodecKind::audio;
            mix.video = mix.video || kind == CodecKind::video;
            rest.remove_prefix (comma == View::npos ? rest.size() : comma + 1);
        }
        return mix;
    }

    /** The variant listed first among those of the lowest bandwidth that pass; nullptr when none does. */
    template <typename Predicate>
    const Variant* cheapest (const MasterPlaylist& playlist, Predicate&& passes)
    {
        const Variant* best = nullptr;
        for (auto& variant : playlist.variants)
            if (passes (variant) && (best == nullptr || variant.bandwidth < best->bandwidth))
                best = &variant;
        return best;
    }

    //==============================================================================
    class MasterReader
    {
    public:
        MasterReader (const juce::String& playlistUrl, MasterPlaylist& playlistToFill)
            : urls (playlistUrl), playlist (playlistToFill) {}

        Failure read (View body)
        {
            Lines lines (body);
            for (View line; lines.next (line);)
            {
                View value;
                bool isUri = false;
                const auto tag = tagOf (line, value, isUri);
                auto failure = Failure::none;
                if (tag == Tag::streamInf)
                    failure = readStreamInf (value);
                else if (tag == Tag::media)
                    failure = readMedia (value);
                else if (isUri && awaitingUri)
                    failure = addVariant (line);

                if (failure != Failure::none)
                    return failure;
            }

            if (lines.tooLong)
                return Failure::tooLarge;
            return chooseAudioUrl (playlist).isEmpty() ? Failure::noAudio : Failure::none;
        }

    private:
        Failure readStreamInf (View value)
        {
            if (! attributes.read (value))
                return Failure::parseError;

            pending = {};
            if (const auto bandwidth = attributes.find ("BANDWIDTH"))
            {
                const auto parsed = parseInteger (*bandwidth, maxSequenceNumber);
                if (! parsed)
                    return Failure::parseError;
                pending.bandwidth = *parsed;
            }
            pending.codecs = attributes.text ("CODECS");
            pending.audioGroup = attributes.text ("AUDIO");
            awaitingUri = true;
            return Failure::none;
        }

        Failure addVariant (View uri)
        {
            awaitingUri = false;
            if (++entries > maxSegments || ! urls.resolve (uri, pending.url))
                return Failure::tooLarge;
            if (urls.isAllowed (pending.url))
                playlist.variants.push_back (std::move (pending));
            return Failure::none;
        }

        Failure readMedia (View value)
        {
            if (! attributes.read (value))
                return Failure::parseError;
            if (! equalsIgnoreCase (attributes.find ("TYPE").value_or (View()), "AUDIO"))
                return Failure::none;

            Rendition rendition;
            if (const auto uri = attributes.find ("URI"))
            {
                if (++entries > maxSegments || ! urls.resolve (*uri, rendition.url))
                    return Failure::tooLarge;
                // Left empty the rendition would read as muxed audio: it is dropped whole.
                if (! urls.isAllowed (rendition.url))
                    return Failure::none;
            }
            rendition.groupId = attributes.text ("GROUP-ID");
            rendition.name = attributes.text ("NAME");
            rendition.language = attributes.text ("LANGUAGE");
            rendition.isDefault = attributes.isYes ("DEFAULT");
            rendition.autoselect = attributes.isYes ("AUTOSELECT");
            rendition.channels = attributes.text ("CHANNELS");
            playlist.audioRenditions.push_back (std::move (rendition));
            return Failure::none;
        }

        Urls urls;
        MasterPlaylist& playlist;
        Attributes attributes;
        Variant pending;
        bool awaitingUri = false;
        size_t entries = 0;

        JUCE_DECLARE_NON_COPYABLE (MasterReader)
    };

    //==============================================================================
    /** What a splice_insert command says, read with every access bounded: the command's layout
        is fixed up to its break duration. */
    struct Splice
    {
        bool outOfNetwork = false;
        std::optional<double> breakDuration;
    };

    std::optional<Splice> readSpliceInsert (View hex)
    {
        const auto bytes = parseHex (hex, 4096);
        if (! bytes)
            return std::nullopt;

        const auto& b = *bytes;
        const auto has = [&b] (size_t count) { return b.size() >= count; };
        constexpr uint8_t tableId = 0xfc, spliceInsert = 0x05;

        // table_id; encrypted_packet; splice_command_type; splice_event_cancel_indicator.
        if (! has (20) || b[0] != tableId || (b[4] & 0x80) != 0 || b[13] != spliceInsert || (b[18] & 0x80) != 0)
            return std::nullopt;

        Splice splice;
        const uint8_t flags = b[19];
        splice.outOfNetwork = (flags & 0x80) != 0;
        const bool programSplice = (flags & 0x40) != 0, hasDuration = (flags & 0x20) != 0, immediate = (flags & 0x10) != 0;

        size_t at = 20;
        const auto skipSpliceTime = [&] { if (has (at + 1)) at += (b[at] & 0x80) != 0 ? 5u : 1u; else at = b.size() + 1; };
        if (programSplice && ! immediate)
            skipSpliceTime();
        if (! programSplice && has (at + 1))
            for (int components = b[at++]; components > 0 && has (at + 1); --components)
                if (++at; ! immediate)
                    skipSpliceTime();

        if (hasDuration && has (at + 5))
        {
            const auto ticks = ((uint64_t) (b[at] & 0x01) << 32) | ((uint64_t) b[at + 1] << 24) | ((uint64_t) b[at + 2] << 16)
                             | ((uint64_t) b[at + 3] << 8) | (uint64_t) b[at + 4];
            splice.breakDuration = (double) ticks / 90000.0;
        }
        return splice;
    }

    Marker makeMarker (Marker::Type type, std::optional<double> plannedDuration = {},
                       std::optional<int64_t> startDateMs = {}, const juce::String& id = {})
    {
        Marker marker;
        marker.type = type;
        marker.plannedDuration = plannedDuration;
        marker.startDateMs = startDateMs;
        marker.id = id;
        return marker;
    }

    //==============================================================================
    class MediaReader
    {
    public:
        MediaReader (const juce::String& playlistUrl, MediaPlaylist& playlistToFill)
            : urls (playlistUrl), playlist (playlistToFill) {}

        Failure read (View body)
        {
            // Sized once: a long playlist's segments would otherwise be moved a dozen times over.
            size_t expected = 0;
            for (auto at = body.find ("#EXTINF"); at != View::npos && expected < maxSegments; at = body.find ("#EXTINF", at + 1))
                ++expected;
            playlist.segments.reserve (expected);

            Lines lines (body);
            for (View line; lines.next (line);)
            {
                View value;
                bool isUri = false;
                const auto tag = tagOf (line, value, isUri);
                if (const auto failure = isUri ? addSegment (line) : readTag (tag, value); failure != Failure::none)
                    return failure;
            }

            if (lines.tooLong)
                return Failure::tooLarge;

            placeDateRanges();
            return Failure::none;
        }

    private:
        struct DateRange
        {
            Marker marker;
            size_t before;     // the index the segment after the tag takes
        };

        struct CurrentKey
        {
            Key key;
            bool identity = true;     // the IV rule holds for the identity key format only
        };

        Failure readTag (Tag tag, View value)
        {
            switch (tag)
            {
                case Tag::extinf:                return readExtinf (value);
                case Tag::targetDuration:        return readTargetDuration (value);
                case Tag::mediaSequence:         return readSequence (value, playlist.mediaSequence);
                case Tag::discontinuitySequence: return readSequence (value, playlist.discontinuitySequence);
                case Tag::endList:               playlist.endList = true; return Failure::none;
                case Tag::playlistType:          playlist.playlistType = toString (value); return Failure::none;
                case Tag::discontinuity:         next.discontinuity = true; return Failure::none;
                case Tag::byteRange:             return readByteRange (value, nextRangeLength, nextRangeOffset) ? Failure::none : Failure::parseError;
                case Tag::key:                   return readKey (value);
                case Tag::map:                   return readMap (value);
                case Tag::programDateTime:       next.programDateTimeMs = parseDate (value); return Failure::none;
                case Tag::cueOut:                return readCueOut (value);
                case Tag::cueOutCont:            return readCueOutCont (value);
                case Tag::cueIn:                 inBreak = false; return addMarker (makeMarker (Marker::Type::breakEnd));
                case Tag::dateRange:             return readDateRange (value);
                case Tag::streamInf:
                case Tag::media:
                case Tag::other:                 return Failure::none;
            }
            return Failure::none;
        }

        Failure readExtinf (View value)
        {
            const auto duration = parseDecimal (trim (value.substr (0, value.find (','))), maxSegmentDuration);
            if (! duration)
                return Failure::parseError;
            next.duration = *duration;
            hasDuration = true;
            return Failure::none;
        }

        Failure readTargetDuration (View value)
        {
            const auto duration = parseDecimal (value, maxSegmentDuration);
            if (! duration)
                return Failure::parseError;
            playlist.targetDuration = *duration;
            return Failure::none;
        }

        // Only before the first segment: a later one would renumber segments already listed.
        Failure readSequence (View value, int64_t& number)
        {
            const auto parsed = parseInteger (value, maxSequenceNumber);
            if (! parsed || segmentCount > 0)
                return Failure::parseError;
            number = *parsed;
            return Failure::none;
        }

        /** "<length>[@<offset>]", each within maxSequenceNumber. */
        static bool readByteRange (View value, std::optional<int64_t>& length, std::optional<int64_t>& offset)
        {
            const auto at = value.find ('@');
            length = parseInteger (value.substr (0, at), maxSequenceNumber);
            offset = at == View::npos ? std::nullopt : parseInteger (value.substr (at + 1), maxSequenceNumber);
            return length && (at == View::npos || offset);
        }

        Failure readKey (View value)
        {
            if (! attributes.read (value))
                return Failure::parseError;

            const auto method = attributes.find ("METHOD");
            if (! method)
                return Failure::parseError;

            CurrentKey current;
            if (equalsIgnoreCase (*method, "NONE"))
            {
                key = current;
                return Failure::none;
            }

            current.key.method = equalsIgnoreCase (*method, "AES-128")      ? Key::Method::aes128
                               : equalsIgnoreCase (*method, "SAMPLE-AES")   ? Key::Method::sampleAes
                                                                            : Key::Method::other;
            const auto format = attributes.find ("KEYFORMAT");
            current.identity = ! format || *format == "identity";

            const auto uri = attributes.find ("URI");
            if (! uri || ! urls.resolve (*uri, current.key.url))
                return uri ? Failure::tooLarge : Failure::parseError;
            if (! urls.isAllowed (current.key.url))
                current.key.url = {};

            if (const auto iv = attributes.find ("IV"))
            {
                const auto bytes = parseHex (*iv, 16);
                if (! bytes)
                    return Failure::parseError;
                current.key.iv.emplace();
                std::copy (bytes->begin(), bytes->end(), current.key.iv->end() - (std::ptrdiff_t) bytes->size());
            }

            // Of the keys listed together for one segment, the identity one is what can be
            // decrypted here; the others (a DRM system's) only stand in when it is missing.
            if (current.identity || keyGroupEnded || ! key.identity || key.key.method == Key::Method::none)
                key = std::move (current);
            keyGroupEnded = false;
            return Failure::none;
        }

        Failure readMap (View value)
        {
            if (! attributes.read (value))
                return Failure::parseError;

            const auto uri = attributes.find ("URI");
            if (! uri)
                return Failure::parseError;
            if (! urls.resolve (*uri, mapUrl))
                return Failure::tooLarge;

            mapOffset = mapLength = std::nullopt;
            if (const auto range = attributes.find ("BYTERANGE"))
            {
                if (! readByteRange (*range, mapLength, mapOffset))
                    return Failure::parseError;
                mapOffset = mapOffset.value_or (0);
            }
            return Failure::none;
        }

        Failure addMarker (Marker marker)
        {
            if (++markerCount > maxMarkers)
                return Failure::tooLarge;
            next.markers.push_back (std::move (marker));
            return Failure::none;
        }

        /** ":30", ":DURATION=30" or nothing. */
        static std::optional<double> cueDuration (View value, Attributes& attributes)
        {
            if (value.find ('=') == View::npos)
                return parseDecimal (value, maxBreakDuration);
            return attributes.read (value) ? attributes.decimal ("DURATION", maxBreakDuration) : std::nullopt;
        }

        Failure readCueOut (View value)
        {
            inBreak = true;
            return addMarker (makeMarker (Marker::Type::breakStart, cueDuration (value, attributes)));
        }

        Failure readCueOutCont (View value)
        {
            if (inBreak)
                return Failure::none;
            inBreak = true;

            std::optional<double> elapsed, duration;
            if (const auto slash = value.find ('/'); slash != View::npos && value.find ('=') == View::npos)
            {
                elapsed = parseDecimal (trim (value.substr (0, slash)), maxBreakDuration);
                duration = parseDecimal (trim (value.substr (slash + 1)), maxBreakDuration);
            }
            else if (attributes.read (value))
            {
                elapsed = attributes.decimal ("ELAPSEDTIME", maxBreakDuration);
                duration = attributes.decimal ("DURATION", maxBreakDuration);
            }

            auto marker = makeMarker (Marker::Type::breakStart);
            if (elapsed && duration)
                marker.plannedDuration = std::max (0.0, *duration - *elapsed);
            return addMarker (std::move (marker));
        }

        static std::optional<int64_t> plus (std::optional<int64_t> dateMs, std::optional<double> seconds) noexcept
        {
            if (! dateMs || ! seconds)
                return std::nullopt;
            return *dateMs + std::llround (*seconds * 1000.0);
        }

        Failure readDateRange (View value)
        {
            if (! attributes.read (value))
                return Failure::none;

            bool out = attributes.find ("SCTE35-OUT").has_value();
            bool in = attributes.find ("SCTE35-IN").has_value();
            std::optional<double> spliceDuration;
            if (const auto command = attributes.find ("SCTE35-CMD"); command && ! out && ! in)
            {
                if (const auto splice = readSpliceInsert (*command))
                {
                    out = splice->outOfNetwork;
                    in = ! out;
                    spliceDuration = splice->breakDuration;
                }
            }
            if (! out && ! in)
                return Failure::none;

            const auto id = attributes.text ("ID");
            const auto start = parseDate (attributes.find ("START-DATE").value_or (View()));
            const auto end = parseDate (attributes.find ("END-DATE").value_or (View()));
            const auto duration = attributes.decimal ("DURATION", maxBreakDuration);

            if (out)
                if (const auto failure = addDateRange (makeMarker (Marker::Type::breakStart, plannedDuration (start, end, spliceDuration), start, id));
                    failure != Failure::none)
                    return failure;

            // An IN that repeats its OUT's tag ends where the range does; one of its own, at its start.
            const auto endDate = end ? end : duration ? plus (start, duration) : (out ? std::optional<int64_t>() : start);
            if (in && (endDate || ! out))
                return addDateRange (makeMarker (Marker::Type::breakEnd, std::nullopt, endDate, id));
            return Failure::none;
        }

        /** DURATION, else PLANNED-DURATION, else END-DATE - START-DATE, else the splice's own. */
        std::optional<double> plannedDuration (std::optional<int64_t> start, std::optional<int64_t> end,
                                               std::optional<double> spliceDuration) const
        {
            if (const auto duration = attributes.decimal ("DURATION", maxBreakDuration))
                return duration;
            if (const auto planned = attributes.decimal ("PLANNED-DURATION", maxBreakDuration))
                return planned;
            if (start && end && *end >= *start && (double) (*end - *start) <= maxBreakDuration * 1000.0)
                return (double) (*end - *start) / 1000.0;
            return spliceDuration;
        }

        Failure addDateRange (Marker marker)
        {
            // A range's later tags repeat its earlier attributes: each edge of an ID counts once.
            if (marker.id.isNotEmpty() && ! seenRanges.insert ({ marker.id, marker.type }).second)
                return Failure::none;
            if (++markerCount > maxMarkers)
                return Failure::tooLarge;
            dateRanges.push_back ({ std::move (marker), playlist.segments.size() });
            return Failure::none;
        }

        Failure addSegment (View uri)
        {
            if (! hasDuration)
                return Failure::parseError;
            if (segmentCount >= maxSegments)
                return Failure::tooLarge;

            Segment segment = std::move (next);
            next = {};
            hasDuration = false;
            keyGroupEnded = true;
            segment.sequence = playlist.mediaSequence + (int64_t) segmentCount++;

            if (! urls.resolve (uri, segment.url))
                return Failure::tooLarge;
            if (! readSegmentRange (segment))
                return Failure::parseError;

            segment.key = key.key;
            if (key.identity && key.key.method != Key::Method::none && ! segment.key.iv)
                segment.key.iv = sequenceIv (segment.sequence);

            segment.mapUrl = mapUrl;
            segment.mapOffset = mapOffset;
            segment.mapLength = mapLength;
            carryDate (segment);

            // A dropped segment's markers pass to the next one kept, and the gap is a discontinuity.
            if (! urls.isAllowed (segment.url) || (mapUrl.isNotEmpty() && ! urls.isAllowed (mapUrl)))
            {
                next.markers = std::move (segment.markers);
                next.discontinuity = true;
                return Failure::none;
            }
            playlist.segments.push_back (std::move (segment));
            return Failure::none;
        }

        /** Sets the byte range: one without offset continues after the previous segment's,
            which must be of the same resource. */
        bool readSegmentRange (Segment& segment)
        {
            const auto length = std::exchange (nextRangeLength, std::nullopt);
            const auto offset = std::exchange (nextRangeOffset, std::nullopt);
            if (! length)
            {
                lastRangeUrl = {};
                return true;
            }
            if (! offset && (! lastRangeEnd || lastRangeUrl != segment.url))
                return false;

            segment.byteRangeOffset = offset ? *offset : *lastRangeEnd;
            segment.byteRangeLength = length;
            lastRangeUrl = segment.url;
            lastRangeEnd = *segment.byteRangeOffset + *length;
            return true;
        }

        static std::array<uint8_t, 16> sequenceIv (int64_t sequence) noexcept
        {
            std::array<uint8_t, 16> iv {};
            for (int i = 0; i < 8; ++i)
                iv[(size_t) (15 - i)] = (uint8_t) ((uint64_t) sequence >> (8 * i));
            return iv;
        }

        void carryDate (Segment& segment)
        {
            if (segment.programDateTimeMs)
            {
                datedFrom = segment.programDateTimeMs;
                secondsSinceDated = 0.0;
            }
            else if (datedFrom)
            {
                segment.programDateTimeMs = *datedFrom + std::llround (secondsSinceDated * 1000.0);
            }
            secondsSinceDated += segment.duration;
        }

        //==============================================================================
        void placeDateRanges()
        {
            std::vector<std::pair<int64_t, size_t>> dated;   // a segment's date, its index
            for (size_t i = 0; i < playlist.segments.size(); ++i)
                if (const auto date = playlist.segments[i].programDateTimeMs)
                    dated.emplace_back (*date, i);
            std::stable_sort (dated.begin(), dated.end(), [] (auto& a, auto& b) { return a.first < b.first; });

            std::set<size_t> touched;
            for (auto& range : dateRanges)
            {
                if (const auto index = place (range, dated))
                {
                    playlist.segments[*index].markers.push_back (std::move (range.marker));
                    touched.insert (*index);
                }
                else
                {
                    range.marker.offsetSeconds = 0.0;
                    playlist.pendingMarkers.push_back (std::move (range.marker));
                }
            }

            for (const auto index : touched)
                std::stable_sort (playlist.segments[index].markers.begin(), playlist.segments[index].markers.end(),
                                  [] (auto& a, auto& b) { return a.offsetSeconds < b.offsetSeconds; });
        }

        /** The segment a date-range goes to (setting its offset), or nullopt for pending. */
        std::optional<size_t> place (DateRange& range, const std::vector<std::pair<int64_t, size_t>>& dated) const
        {
            const auto date = range.marker.startDateMs;
            if (dated.empty() || ! date)
            {
                if (range.before < playlist.segments.size())
                    return range.before;
                return std::nullopt;
            }

            const auto after = std::upper_bound (dated.begin(), dated.end(), *date, [] (int64_t d, auto& entry) { return d < entry.first; });
            if (after == dated.begin())
                return after->second;

            const auto& [start, index] = *std::prev (after);
            const auto offset = (double) (*date - start) / 1000.0;
            if (offset < playlist.segments[index].duration)
            {
                range.marker.offsetSeconds = offset;
                return index;
            }
            if (after != dated.end())
                return after->second;
            return std::nullopt;
        }

        Urls urls;
        MediaPlaylist& playlist;
        Attributes attributes;

        Segment next;                          // what the tags so far say of the next segment
        bool hasDuration = false;
        std::optional<int64_t> nextRangeLength, nextRangeOffset;
        size_t segmentCount = 0;               // listed, kept or dropped

        CurrentKey key;
        bool keyGroupEnded = true;             // a segment came since the last key tag
        juce::String mapUrl;
        std::optional<int64_t> mapOffset, mapLength;
        juce::String lastRangeUrl;
        std::optional<int64_t> lastRangeEnd;
        std::optional<int64_t> datedFrom;      // the last own date, and the time listed since
        double secondsSinceDated = 0.0;

        bool inBreak = false;
        size_t markerCount = 0;
        std::vector<DateRange> dateRanges;
        std::set<std::pair<juce::String, Marker::Type>> seenRanges;

        JUCE_DECLARE_NON_COPYABLE (MediaReader)
    };
}

//==============================================================================
const char* getFailureText (Failure failure) noexcept
{
    switch (failure)
    {
        case Failure::none:           return "";
        case Failure::emptyResponse:  return "Empty playlist response";
        case Failure::notAPlaylist:   return "Not an HLS playlist";
        case Failure::parseError:     return "Playlist parse error";
        case Failure::noAudio:        return "No audio in playlist";
        case Failure::tooLarge:       return "Playlist too large";
    }
    return "";
}

Kind kindOf (const juce::String& text)
{
    View body;
    if (open (text, body) != Failure::none)
        return Kind::media;

    bool master = false;
    Lines lines (body);
    for (View line; lines.next (line);)
    {
        View value;
        bool isUri = false;
        const auto tag = tagOf (line, value, isUri);
        if (tag == Tag::extinf || tag == Tag::targetDuration)
            return Kind::media;
        master = master || tag == Tag::streamInf || tag == Tag::media;
    }
    return master ? Kind::master : Kind::media;
}

Failure parseMaster (const juce::String& text, const juce::String& playlistUrl, MasterPlaylist& playlist)
{
    View body;
    if (const auto failure = open (text, body); failure != Failure::none)
        return failure;
    return MasterReader (playlistUrl, playlist).read (body);
}

juce::String chooseAudioUrl (const MasterPlaylist& playlist)
{
    if (auto* audioOnly = cheapest (playlist, [] (const Variant& v) { const auto mix = codecMix (v.codecs); return mix.audio && ! mix.video; }))
        return audioOnly->url;

    if (auto* grouped = cheapest (playlist, [] (const Variant& v) { return v.audioGroup.isNotEmpty(); }))
    {
        const Rendition* chosen = nullptr;
        for (auto& rendition : playlist.audioRenditions)
            if (rendition.groupId == grouped->audioGroup && rendition.url.isNotEmpty()
                && (chosen == nullptr || (rendition.isDefault && ! chosen->isDefault)))
                chosen = &rendition;
        if (chosen != nullptr)
            return chosen->url;
    }

    const auto mayCarryAudio = [] (const Variant& v)
    {
        const auto mix = codecMix (v.codecs);
        return v.codecs.trim().isEmpty() || mix.audio || v.audioGroup.isNotEmpty();
    };
    if (auto* muxed = cheapest (playlist, mayCarryAudio))
        return muxed->url;
    return {};
}

Failure parseMedia (const juce::String& text, const juce::String& playlistUrl, MediaPlaylist& playlist)
{
    View body;
    if (const auto failure = open (text, body); failure != Failure::none)
        return failure;
    return MediaReader (playlistUrl, playlist).read (body);
}
}
