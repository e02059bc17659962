// The DASH manifest parser of DashStreamDecoder: XML text in, SegmentInfo out. Kept apart
// from the decoder's thread and FFmpeg code so that it can be tested and fuzzed on its own.

#include "DashStreamDecoder.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

namespace
{
    using Element = juce::XmlElement;

    //==============================================================================
    // JUCE's XML parser recurses once per nesting level, expands entities of an internal DTD
    // recursively (a self-referencing entity overflows the stack), reads past the end of the
    // text on a truncated "&#x", takes quadratic time on deep nesting and never returns from
    // a processing instruction followed by text inside an element. A manifest is plain
    // XML without a DTD, a few levels deep, so anything outside that shape is refused here
    // before JUCE sees it. Every well-formed document without a DTD passes.
    class XmlShapeCheck
    {
    public:
        XmlShapeCheck (const char* text, size_t length) : s (text), n (length) {}

        bool isAcceptable()
        {
            int depth = 0;

            while (i < n)
            {
                if (s[i] == '&')
                {
                    if (! skipEntity())
                        return false;
                    continue;
                }

                if (s[i] != '<')
                {
                    ++i;
                    continue;
                }

                if (startsWith ("<!--"))         { if (! skipPast (4, "-->")) return false; continue; }
                if (startsWith ("<![CDATA["))    { if (! skipPast (9, "]]>")) return false; continue; }
                // JUCE loops for ever on a processing instruction followed by text inside an
                // element; a manifest has them only before its root element.
                if (startsWith ("<?"))           { if (depth > 0 || ! skipPast (2, "?>")) return false; continue; }
                if (startsWith ("<!"))           return false;  // a DTD or another declaration

                if (startsWith ("</"))
                {
                    i += 2;
                    if (! skipName())
                        return false;
                    skipSpace();
                    if (i >= n || s[i] != '>')
                        return false;
                    ++i;
                    if (--depth < 0)
                        return false;
                    continue;
                }

                bool selfClosing = false;
                if (! readStartTag (selfClosing))
                    return false;

                if (! selfClosing && ++depth > DashStreamDecoder::maxManifestDepth)
                    return false;
            }

            return true;
        }

    private:
        bool startsWith (const char* token) const noexcept
        {
            const auto len = std::strlen (token);
            return n - i >= len && std::memcmp (s + i, token, len) == 0;
        }

        bool skipPast (size_t skip, const char* terminator) noexcept
        {
            i += skip;
            const auto len = std::strlen (terminator);
            for (; i + len <= n; ++i)
                if (std::memcmp (s + i, terminator, len) == 0)
                {
                    i += len;
                    return true;
                }
            return false;
        }

        static bool isNameChar (char c) noexcept
        {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
                || c == '_' || c == '-' || c == ':' || c == '.';
        }

        static bool isSpace (char c) noexcept { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

        bool skipName() noexcept
        {
            const auto start = i;
            while (i < n && isNameChar (s[i]))
                ++i;
            return i > start;
        }

        void skipSpace() noexcept
        {
            while (i < n && isSpace (s[i]))
                ++i;
        }

        // "&name;", "&#digits;" or "&#xhex;" with a valid code point, nothing else.
        bool skipEntity() noexcept
        {
            ++i;
            if (i < n && s[i] == '#')
            {
                ++i;
                const bool hex = i < n && (s[i] == 'x' || s[i] == 'X');
                if (hex)
                    ++i;
                uint32_t value = 0;
                int digits = 0;
                for (; i < n && s[i] != ';'; ++i, ++digits)
                {
                    const char c = s[i];
                    int v = -1;
                    if (c >= '0' && c <= '9')                  v = c - '0';
                    else if (hex && c >= 'a' && c <= 'f')      v = c - 'a' + 10;
                    else if (hex && c >= 'A' && c <= 'F')      v = c - 'A' + 10;
                    if (v < 0 || digits >= 7)
                        return false;
                    value = value * (hex ? 16u : 10u) + (uint32_t) v;
                }
                if (i >= n || digits == 0 || value == 0 || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff))
                    return false;
                ++i;
                return true;
            }

            const auto start = i;
            while (i < n && i - start <= 16 && ((s[i] >= 'a' && s[i] <= 'z') || (s[i] >= 'A' && s[i] <= 'Z')))
                ++i;
            if (i == start || i >= n || s[i] != ';')
                return false;
            ++i;
            return true;
        }

        // <name (space name space? = space? quoted)* space? (/> | >), quoted values without '<'.
        bool readStartTag (bool& selfClosing) noexcept
        {
            ++i;
            if (! skipName())
                return false;

            for (;;)
            {
                const auto beforeSpace = i;
                skipSpace();
                if (i >= n)
                    return false;

                if (s[i] == '>')       { ++i; selfClosing = false; return true; }
                if (s[i] == '/')
                {
                    if (i + 1 < n && s[i + 1] == '>') { i += 2; selfClosing = true; return true; }
                    return false;
                }

                if (i == beforeSpace || ! skipName())
                    return false;
                skipSpace();
                if (i >= n || s[i] != '=')
                    return false;
                ++i;
                skipSpace();
                if (i >= n || (s[i] != '"' && s[i] != '\''))
                    return false;

                const char quote = s[i++];
                while (i < n && s[i] != quote)
                {
                    if (s[i] == '<')
                        return false;
                    if (s[i] == '&')
                    {
                        if (! skipEntity())
                            return false;
                        continue;
                    }
                    ++i;
                }
                if (i >= n)
                    return false;
                ++i;
            }
        }

        const char* s;
        size_t n;
        size_t i = 0;
    };

    //==============================================================================
    bool hasName (const Element& e, const char* name)
    {
        return e.getTagName().equalsIgnoreCase (name);
    }

    // First direct child of that name (whole name, any letter case), or the next sibling of
    // that name after `after` when given.
    const Element* findChild (const Element* parent, const char* name)
    {
        if (parent == nullptr)
            return nullptr;
        for (auto* c = parent->getFirstChildElement(); c != nullptr; c = c->getNextElement())
            if (hasName (*c, name))
                return c;
        return nullptr;
    }

    const Element* findNextSibling (const Element* after, const char* name)
    {
        for (auto* c = after->getNextElement(); c != nullptr; c = c->getNextElement())
            if (hasName (*c, name))
                return c;
        return nullptr;
    }

    // The text of an element's first BaseURL child, trimmed; empty when there is none or it is blank.
    juce::String baseUrlOf (const Element* e)
    {
        if (auto* b = findChild (e, "BaseURL"))
            return b->getAllSubText().trim();
        return {};
    }

    // Decimal integer with optional sign and leading white space; reading stops at the first
    // other character; values beyond the type saturate (no overflow on hostile numbers).
    int64_t readInteger (const juce::String& text, int64_t lowest, int64_t highest)
    {
        auto p = text.getCharPointer().findEndOfWhitespace();
        bool negative = false;
        if (*p == '-' || *p == '+')
        {
            negative = *p == '-';
            ++p;
        }

        uint64_t magnitude = 0;
        constexpr uint64_t cap = (uint64_t) std::numeric_limits<int64_t>::max() + 1;
        for (auto c = *p; c >= '0' && c <= '9'; c = *++p)
            magnitude = magnitude > cap / 10 ? cap : std::min (cap, magnitude * 10 + (uint64_t) (c - '0'));

        if (negative)
        {
            const auto limit = (uint64_t) -(lowest + 1) + 1;   // |lowest|, without overflow
            return magnitude >= limit ? lowest : -(int64_t) magnitude;
        }
        return magnitude >= (uint64_t) highest ? highest : (int64_t) magnitude;
    }

    int32_t intAttribute (const Element& e, const char* name, int32_t defaultValue)
    {
        if (! e.hasAttribute (name))
            return defaultValue;
        return (int32_t) readInteger (e.getStringAttribute (name), std::numeric_limits<int32_t>::min(),
                                      std::numeric_limits<int32_t>::max());
    }

    int64_t int64Attribute (const Element& e, const char* name, int64_t defaultValue)
    {
        if (! e.hasAttribute (name))
            return defaultValue;
        return readInteger (e.getStringAttribute (name), std::numeric_limits<int64_t>::min(),
                            std::numeric_limits<int64_t>::max());
    }

    // "PT" durations: hours, minutes and seconds, each optional, fractions allowed.
    double parseDuration (const juce::String& text)
    {
        auto rest = text.substring (2);
        double hours = 0.0, minutes = 0.0, seconds = 0.0;

        if (const int h = rest.indexOfIgnoreCase ("H"); h >= 0)
        {
            hours = rest.substring (0, h).getDoubleValue();
            rest = rest.substring (h + 1);
        }
        if (const int m = rest.indexOfIgnoreCase ("M"); m >= 0)
        {
            minutes = rest.substring (0, m).getDoubleValue();
            rest = rest.substring (m + 1);
        }
        if (const int sec = rest.indexOfIgnoreCase ("S"); sec >= 0)
            seconds = rest.substring (0, sec).getDoubleValue();

        return hours * 3600.0 + minutes * 60.0 + seconds;
    }

    // Wrapping arithmetic for the running segment number and time, as 32- and 64-bit
    // two's-complement counters (no undefined overflow on hostile values).
    int32_t addNumber (int32_t n, int64_t delta) noexcept { return (int32_t) (uint32_t) ((uint64_t) (uint32_t) n + (uint64_t) delta); }
    int64_t addTime (int64_t t, int64_t delta) noexcept   { return (int64_t) ((uint64_t) t + (uint64_t) delta); }

    //==============================================================================
    // Template work is done on the UTF-8 bytes: the identifiers are ASCII, and byte searches
    // stay linear however many identifiers a pattern holds.

    // Case-sensitive replacement of every occurrence that refuses (tooLong) to build a text
    // beyond the URL budget: a long id times many identifiers could ask for gigabytes.
    std::string replaceAll (const std::string& text, std::string_view token, const std::string& value, bool& tooLong)
    {
        if (tooLong)
            return {};

        size_t occurrences = 0;
        for (auto at = text.find (token); at != std::string::npos; at = text.find (token, at + token.size()))
            ++occurrences;
        if (occurrences == 0)
            return text;

        const auto size = (uint64_t) text.size() + (uint64_t) occurrences * (uint64_t) value.size();
        if (size > DashStreamDecoder::maxSegmentUrlBytes)
        {
            tooLong = true;
            return {};
        }

        std::string result;
        result.reserve ((size_t) size);
        size_t from = 0;
        for (auto at = text.find (token); at != std::string::npos; at = text.find (token, from))
        {
            result.append (text, from, at - from).append (value);
            from = at + token.size();
        }
        return result.append (text, from, std::string::npos);
    }

    /** A template pattern with the identifiers that stay the same for every segment
        ($RepresentationID$, $Bandwidth$) filled in, split once into literal text and the
        identifiers that change per segment, so that thousands of URLs cost no rescans. */
    class CompiledTemplate
    {
    public:
        CompiledTemplate (const juce::String& pattern, const juce::String& representationId, int32_t bandwidth)
        {
            auto text = replaceAll (pattern.toStdString(), "$RepresentationID$", representationId.toStdString(), tooLong);
            text = replaceAll (text, "$Bandwidth$", std::to_string (bandwidth), tooLong);
            if (tooLong)
                return;

            if (const auto p = text.find ("$Number%"); p != std::string::npos)
            {
                // Only the first one is formatted; a plain $Number$ beside it stays as written.
                if (const auto q = text.find ('$', p + 8); q != std::string::npos)
                {
                    addLiteral (text.substr (0, p));
                    parts.push_back ({ Part::number, {}, widthOfTag ("%" + text.substr (p + 8, q - p - 8)) });
                    addLiteral (text.substr (q + 1));
                }
                else
                {
                    addLiteral (text);
                }
                return;
            }

            constexpr std::string_view token = "$Number$";
            size_t from = 0;
            for (auto at = text.find (token); at != std::string::npos; at = text.find (token, from))
            {
                addLiteral (text.substr (from, at - from));
                parts.push_back ({ Part::number, {}, 0 });
                from = at + token.size();
            }
            addLiteral (text.substr (from));
        }

        bool isTooLong() const noexcept { return tooLong; }

        juce::String expand (int32_t number, int64_t time) const
        {
            std::string result;
            for (auto& part : parts)
            {
                switch (part.kind)
                {
                    case Part::literal: result += part.text; break;
                    case Part::number:  result += formatNumber (number, part.width); break;
                    case Part::time:    result += std::to_string (time); break;
                }
            }
            return juce::String::fromUTF8 (result.data(), (int) result.size());
        }

    private:
        struct Part
        {
            enum Kind { literal, number, time } kind;
            std::string text;
            int width;
        };

        // Splits literal text at each $Time$ (a digit string never forms or breaks one, so
        // this equals replacing $Time$ after the number is written).
        void addLiteral (const std::string& text)
        {
            constexpr std::string_view token = "$Time$";
            size_t from = 0;
            for (auto at = text.find (token); at != std::string::npos; at = text.find (token, from))
            {
                if (at > from)
                    parts.push_back ({ Part::literal, text.substr (from, at - from), 0 });
                parts.push_back ({ Part::time, {}, 0 });
                from = at + token.size();
            }
            if (from < text.size())
                parts.push_back ({ Part::literal, text.substr (from), 0 });
        }

        static constexpr int maxNumberLength = 63;

        // The DASH tag "%0<width>d" pads with zeros to its width; any other tag is written as
        // plain decimal (width 0), so that a URL never keeps an unexpanded identifier.
        static int widthOfTag (const std::string& tag)
        {
            if (tag.size() < 3 || tag.compare (0, 2, "%0") != 0 || tag.back() != 'd')
                return 0;
            const auto digits = tag.substr (2, tag.size() - 3);
            if (digits.find_first_not_of ("0123456789") != std::string::npos)
                return 0;
            return (int) readInteger (juce::String (digits), 0, maxNumberLength);
        }

        static std::string formatNumber (int32_t number, int width)
        {
            auto digits = std::to_string (number < 0 ? -(int64_t) number : (int64_t) number);
            const std::string sign = number < 0 ? "-" : "";
            const int padding = width - (int) sign.size() - (int) digits.size();
            if (padding <= 0)
                return sign + digits;
            return (sign + std::string ((size_t) padding, '0') + digits).substr (0, maxNumberLength);
        }

        std::vector<Part> parts;
        bool tooLong = false;
    };

    /** Collects the segment URLs of one parse within the bounds on their number and size. */
    class UrlBuilder
    {
    public:
        explicit UrlBuilder (DashStreamDecoder::SegmentInfo& infoToFill) : info (infoToFill)
        {
            for (auto& u : info.segmentUrls)
                usedBytes += u.getNumBytesAsUTF8();
        }

        void setBase (const juce::String& newBase)
        {
            base = newBase;
            const int slash = base.lastIndexOfChar ('/');
            baseHasSlash = slash >= 0;
            baseDirectory = base.substring (0, slash + 1);
        }

        const juce::String& getBase() const noexcept { return base; }

        /** resolveUrl against the base, without rescanning the base for every segment. */
        juce::String resolve (const juce::String& reference) const
        {
            if (reference.startsWithIgnoreCase ("http://") || reference.startsWithIgnoreCase ("https://") || ! baseHasSlash)
                return reference;
            return baseDirectory + reference;
        }

        /** Appends the URL of one numbered media segment; false once the bounds are reached. */
        bool append (const CompiledTemplate& media, int32_t number, int64_t time)
        {
            if (media.isTooLong())
                return ! (full = true);
            return appendLiteral (resolve (media.expand (number, time)));
        }

        /** Appends a finished URL; false once the bounds are reached (nothing more is added). */
        bool appendLiteral (juce::String url)
        {
            const auto bytes = url.getNumBytesAsUTF8();
            if (full || info.segmentUrls.size() >= DashStreamDecoder::maxSegmentUrls
                || usedBytes + bytes > DashStreamDecoder::maxSegmentUrlBytes)
                return ! (full = true);

            usedBytes += bytes;
            info.segmentUrls.push_back (std::move (url));
            return true;
        }

    private:
        DashStreamDecoder::SegmentInfo& info;
        juce::String base, baseDirectory;
        bool baseHasSlash = false;
        size_t usedBytes = 0;
        bool full = false;
    };

    //==============================================================================
    void readTimeline (const Element& timeline, const CompiledTemplate& media, bool isDynamic,
                       int32_t startNumber, UrlBuilder& urls)
    {
        // A live timeline beyond the URL bound keeps its newest entries, a static one its first.
        int64_t skip = 0;
        if (isDynamic)
        {
            int64_t total = 0;
            for (auto* s = findChild (&timeline, "S"); s != nullptr; s = findNextSibling (s, "S"))
                if (const int32_t r = intAttribute (*s, "r", 0); r >= 0)
                    total += (int64_t) r + 1;
            skip = std::max<int64_t> (0, total - (int64_t) DashStreamDecoder::maxSegmentUrls);
        }

        int32_t number = startNumber;
        int64_t time = 0;

        for (auto* s = findChild (&timeline, "S"); s != nullptr; s = findNextSibling (s, "S"))
        {
            if (const int64_t t = int64Attribute (*s, "t", 0); t > 0)
                time = t;

            const int64_t d = intAttribute (*s, "d", 0);
            const int32_t r = intAttribute (*s, "r", 0);
            if (r < 0)
                continue;

            int64_t count = (int64_t) r + 1;
            if (skip > 0)
            {
                const auto skipped = std::min (skip, count);
                time = addTime (time, (int64_t) ((uint64_t) d * (uint64_t) skipped));
                number = addNumber (number, skipped);
                skip -= skipped;
                count -= skipped;
            }

            for (int64_t k = 0; k < count; ++k)
            {
                if (! urls.append (media, number, time))
                    return;
                time = addTime (time, d);
                number = addNumber (number, 1);
            }
        }
    }

    void readLiveWindow (const Element& root, const CompiledTemplate& media, const DashStreamDecoder::SegmentInfo& info,
                         int64_t nowMs, UrlBuilder& urls)
    {
        // The window ends two after the edge: kept within 32-bit numbers.
        constexpr int64_t highestEdge = std::numeric_limits<int32_t>::max() - 2;
        int64_t edge = info.startNumber;

        if (const auto text = root.getStringAttribute ("availabilityStartTime"); text.isNotEmpty())
        {
            const auto startMs = juce::Time::fromISO8601 (text).toMilliseconds();
            if (startMs > 0)
            {
                const double elapsed = (double) (nowMs - startMs) / 1000.0;
                if (elapsed > 0.0 && info.segmentDuration > 0.0)
                {
                    const double passed = std::trunc (elapsed / info.segmentDuration);
                    edge = passed < (double) highestEdge ? info.startNumber + (int64_t) passed : highestEdge;
                }
            }
        }

        edge = std::min (edge, highestEdge);
        const int64_t first = std::max<int64_t> (edge - DashStreamDecoder::liveWindowBehindEdge, info.startNumber);

        for (int k = 0; k < DashStreamDecoder::liveWindowSize; ++k)
            if (! urls.append (media, (int32_t) (first + k), 0))
                return;
    }

    void readStaticCount (const Element& root, const CompiledTemplate& media, const DashStreamDecoder::SegmentInfo& info,
                          UrlBuilder& urls)
    {
        const auto text = root.getStringAttribute ("mediaPresentationDuration");
        int64_t count = DashStreamDecoder::defaultStaticCount;

        if (text.startsWithIgnoreCase ("PT"))
        {
            const double total = parseDuration (text);
            if (total > 0.0 && info.segmentDuration > 0.0)
            {
                const double segments = std::ceil (total / info.segmentDuration);
                count = segments < (double) DashStreamDecoder::maxSegmentUrls ? (int64_t) segments
                                                                              : (int64_t) DashStreamDecoder::maxSegmentUrls;
            }
        }

        for (int64_t k = 0; k < count; ++k)
            if (! urls.append (media, addNumber (info.startNumber, k), 0))
                return;
    }

    void readTemplate (const Element& root, const Element& tpl, DashStreamDecoder::SegmentInfo& info,
                       const juce::String& representationId, int32_t bandwidth, int64_t nowMs, UrlBuilder& urls)
    {
        const auto initialization = tpl.getStringAttribute ("initialization");
        const CompiledTemplate media (tpl.getStringAttribute ("media"), representationId, bandwidth);
        info.startNumber = intAttribute (tpl, "startNumber", 1);
        const int64_t timescale = int64Attribute (tpl, "timescale", 1);
        const int64_t duration = int64Attribute (tpl, "duration", 0);

        info.segmentDuration = (duration >= 1 && timescale >= 1) ? (double) (uint64_t) duration / (double) (uint64_t) timescale
                                                                 : 2.0;

        if (initialization.isNotEmpty())
            if (const CompiledTemplate init (initialization, representationId, bandwidth); ! init.isTooLong())
                info.initUrl = urls.resolve (init.expand (0, 0));

        if (auto* timeline = findChild (&tpl, "SegmentTimeline"))
            readTimeline (*timeline, media, info.isDynamic, info.startNumber, urls);
        else if (info.isDynamic)
            readLiveWindow (root, media, info, nowMs, urls);
        else
            readStaticCount (root, media, info, urls);
    }

    void readList (const Element& list, DashStreamDecoder::SegmentInfo& info, UrlBuilder& urls)
    {
        if (auto* init = findChild (&list, "Initialization"))
            if (const auto source = init->getStringAttribute ("sourceURL"); source.isNotEmpty())
                info.initUrl = urls.resolve (source);

        for (auto* s = findChild (&list, "SegmentURL"); s != nullptr; s = findNextSibling (s, "SegmentURL"))
        {
            const auto media = s->getStringAttribute ("media");
            if (media.isEmpty())
                continue;

            // List entries are used as written: no identifiers are expanded.
            if (! urls.appendLiteral (urls.resolve (media)))
                return;
        }
    }

    bool isAudioSet (const Element& set, juce::String& mimeType)
    {
        const auto setMime = set.getStringAttribute ("mimeType");
        if (setMime.startsWithIgnoreCase ("audio") || set.getStringAttribute ("contentType").equalsIgnoreCase ("audio"))
        {
            mimeType = setMime;
            return true;
        }

        for (auto* rep = findChild (&set, "Representation"); rep != nullptr; rep = findNextSibling (rep, "Representation"))
        {
            if (const auto repMime = rep->getStringAttribute ("mimeType"); repMime.startsWithIgnoreCase ("audio"))
            {
                mimeType = repMime;
                return true;
            }
        }
        return false;
    }
}

//==============================================================================
juce::String DashStreamDecoder::resolveUrl (const juce::String& base, const juce::String& reference)
{
    if (reference.startsWithIgnoreCase ("http://") || reference.startsWithIgnoreCase ("https://"))
        return reference;

    if (const int slash = base.lastIndexOfChar ('/'); slash >= 0)
        return base.substring (0, slash + 1) + reference;

    return reference;
}

bool DashStreamDecoder::parseMPD (const juce::String& text, const juce::String& mpdUrl, SegmentInfo& info,
                                  juce::String& failureText, int64_t nowMs)
{
    if (text.isEmpty())
    {
        failureText = emptyResponseText;
        return false;
    }

    const char* utf8 = text.toRawUTF8();
    if (! XmlShapeCheck (utf8, std::strlen (utf8)).isAcceptable())
    {
        failureText = parseErrorText;
        return false;
    }

    const auto document = juce::XmlDocument::parse (text);
    if (document == nullptr)
    {
        failureText = parseErrorText;
        return false;
    }

    const Element& root = *document;
    info.isDynamic = root.getStringAttribute ("type", "static").equalsIgnoreCase ("dynamic");

    juce::String base = mpdUrl;
    if (const auto ref = baseUrlOf (&root); ref.isNotEmpty())
        base = resolveUrl (mpdUrl, ref);

    const Element* period = nullptr;
    const Element* set = nullptr;

    for (auto* p = findChild (&root, "Period"); p != nullptr && set == nullptr; p = findNextSibling (p, "Period"))
    {
        // A Period's reference joins the manifest URL itself, and replaces any earlier base.
        if (const auto ref = baseUrlOf (p); ref.isNotEmpty())
            base = resolveUrl (mpdUrl, ref);

        for (auto* a = findChild (p, "AdaptationSet"); a != nullptr; a = findNextSibling (a, "AdaptationSet"))
        {
            if (isAudioSet (*a, info.mimeType))
            {
                period = p;
                set = a;
                break;
            }
        }
    }

    if (set == nullptr)
    {
        failureText = noAudioText;
        return false;
    }

    // The highest bandwidth wins; the earliest of equals; a negative one never.
    const Element* representation = nullptr;
    int32_t bestBandwidth = -1;
    for (auto* rep = findChild (set, "Representation"); rep != nullptr; rep = findNextSibling (rep, "Representation"))
    {
        if (const int32_t bw = intAttribute (*rep, "bandwidth", 0); bw > bestBandwidth)
        {
            bestBandwidth = bw;
            representation = rep;
        }
    }

    const Element& chosen = representation != nullptr ? *representation : *set;

    if (info.mimeType.isEmpty())
        info.mimeType = chosen.getStringAttribute ("mimeType", "audio/mp4");

    const auto representationId = chosen.getStringAttribute ("id", "1");
    const int32_t bandwidth = intAttribute (chosen, "bandwidth", bestBandwidth);

    if (const auto ref = baseUrlOf (set); ref.isNotEmpty())
        base = resolveUrl (base, ref);

    // When the set stands in for a missing Representation its BaseURL is already applied.
    if (representation != nullptr)
        if (const auto ref = baseUrlOf (representation); ref.isNotEmpty())
            base = resolveUrl (base, ref);

    UrlBuilder urls (info);
    urls.setBase (base);

    const Element* segmentTemplate = findChild (&chosen, "SegmentTemplate");
    if (segmentTemplate == nullptr) segmentTemplate = findChild (set, "SegmentTemplate");
    if (segmentTemplate == nullptr) segmentTemplate = findChild (period, "SegmentTemplate");

    if (segmentTemplate != nullptr)
    {
        readTemplate (root, *segmentTemplate, info, representationId, bandwidth, nowMs, urls);
        return true;
    }

    const Element* segmentList = findChild (&chosen, "SegmentList");
    if (segmentList == nullptr) segmentList = findChild (set, "SegmentList");

    if (segmentList != nullptr)
        readList (*segmentList, info, urls);
    else
        urls.appendLiteral (base);

    return true;
}
