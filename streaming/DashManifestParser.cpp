// The DASH manifest parser: XML text in, SegmentInfo out. Its own unit, apart from the decoder's
// thread and FFmpeg code, so that the tests and the fuzzer link it alone.

#include "DashManifestParser.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

namespace DashManifestParser
{
namespace
{
    //==============================================================================
    // The manifest as far as the parser reads it. pugixml parses without recursion (also over a
    // DTD, which is then refused: no entity beyond the predefined ones is ever expanded) and its
    // tree is sized before it is built. From that tree only the elements the parser looks up,
    // under parents that it looks them up in, with only the attributes it reads, are kept.

    enum class Name : uint8_t
    {
        root, other, period, adaptationSet, representation, segmentTemplate, segmentTimeline, s,
        segmentList, segmentUrl, initialization, baseUrl, eventStream, event
    };

    enum class Key : uint8_t
    {
        type, availabilityStartTime, mediaPresentationDuration, minimumUpdatePeriod, suggestedPresentationDelay,
        mimeType, contentType, bandwidth, id, initialization, media, startNumber, timescale, duration,
        t, d, r, sourceUrl, schemeIdUri, presentationTime, presentationTimeOffset,
        text   // the character data of a BaseURL, with that of everything inside it
    };
    static_assert ((int) Key::text < 32, "keys are counted in a 32-bit mask");

    constexpr uint32_t none = std::numeric_limits<uint32_t>::max();

    class Manifest
    {
    public:
        struct Node
        {
            Name name;
            uint8_t numAttributes = 0;
            uint32_t firstAttribute = 0;
            uint32_t firstChild = none;
            uint32_t nextSibling = none;
        };

        /** False when the text is not well-formed XML, carries a DTD, nests deeper than
            maxManifestDepth or its tree would take more than maxTreeBytes. */
        bool read (const char* utf8, size_t size)
        {
            if (size > (size_t) maxManifestBytes || treeBytesBound (utf8, size) > maxTreeBytes)
                return false;

            // The text is UTF-8 whatever its declaration says: it was decoded before it came here.
            pugi::xml_document document;
            if (! document.load_buffer (utf8, size, pugi::parse_default | pugi::parse_doctype, pugi::encoding_utf8))
                return false;

            pugi::xml_node rootElement;
            for (auto node : document.children())
            {
                if (node.type() == pugi::node_doctype || (node.type() == pugi::node_element && rootElement))
                    return false;
                if (node.type() == pugi::node_element)
                    rootElement = node;
            }

            if (! rootElement)
                return false;

            keep (rootElement);
            return ! refused;
        }

        const Node& root() const noexcept { return nodes.front(); }

        /** The first kept child of that name, or the next one after `after`. */
        const Node* child (const Node* parent, Name name) const noexcept
        {
            return parent != nullptr ? firstFrom (parent->firstChild, name) : nullptr;
        }

        const Node* nextSibling (const Node& after, Name name) const noexcept
        {
            return firstFrom (after.nextSibling, name);
        }

        std::optional<std::string_view> attribute (const Node& node, Key key) const noexcept
        {
            for (uint32_t i = node.firstAttribute; i < node.firstAttribute + node.numAttributes; ++i)
                if (attributes[i].key == key)
                    return std::string_view (values.data() + attributes[i].offset, attributes[i].length);
            return std::nullopt;
        }

    private:
        struct Attribute
        {
            Key key;
            uint32_t offset, length;
        };

        struct Open
        {
            uint32_t node;        // none for an element that is skipped
            uint32_t lastChild;
        };

        const Node* firstFrom (uint32_t index, Name name) const noexcept
        {
            for (; index != none; index = nodes[index].nextSibling)
                if (nodes[index].name == name)
                    return &nodes[index];
            return nullptr;
        }

        static bool equalsIgnoreCase (std::string_view a, std::string_view b) noexcept
        {
            if (a.size() != b.size())
                return false;
            for (size_t i = 0; i < a.size(); ++i)
            {
                const auto lower = [] (char c) { return c >= 'A' && c <= 'Z' ? (char) (c + 32) : c; };
                if (lower (a[i]) != lower (b[i]))
                    return false;
            }
            return true;
        }

        // Element names compare in full and in any letter case, so a prefixed name is another name.
        static Name nameOf (std::string_view name) noexcept
        {
            static constexpr std::pair<std::string_view, Name> names[] = {
                { "Period", Name::period }, { "AdaptationSet", Name::adaptationSet },
                { "Representation", Name::representation }, { "SegmentTemplate", Name::segmentTemplate },
                { "SegmentTimeline", Name::segmentTimeline }, { "S", Name::s }, { "SegmentList", Name::segmentList },
                { "SegmentURL", Name::segmentUrl }, { "Initialization", Name::initialization }, { "BaseURL", Name::baseUrl },
                { "EventStream", Name::eventStream }, { "Event", Name::event },
            };
            for (auto& [text, value] : names)
                if (equalsIgnoreCase (name, text))
                    return value;
            return Name::other;
        }

        // Attribute names compare exactly, as XML has them.
        static std::optional<Key> keyOf (std::string_view name) noexcept
        {
            static constexpr std::pair<std::string_view, Key> keys[] = {
                { "t", Key::t }, { "d", Key::d }, { "r", Key::r }, { "media", Key::media }, { "id", Key::id },
                { "bandwidth", Key::bandwidth }, { "mimeType", Key::mimeType }, { "contentType", Key::contentType },
                { "type", Key::type }, { "availabilityStartTime", Key::availabilityStartTime },
                { "mediaPresentationDuration", Key::mediaPresentationDuration },
                { "minimumUpdatePeriod", Key::minimumUpdatePeriod },
                { "suggestedPresentationDelay", Key::suggestedPresentationDelay },
                { "initialization", Key::initialization }, { "startNumber", Key::startNumber },
                { "timescale", Key::timescale }, { "duration", Key::duration }, { "sourceURL", Key::sourceUrl },
                { "schemeIdUri", Key::schemeIdUri }, { "presentationTime", Key::presentationTime },
                { "presentationTimeOffset", Key::presentationTimeOffset },
            };
            for (auto& [text, value] : keys)
                if (name == text)
                    return value;
            return std::nullopt;
        }

        // pugixml's nodes and attributes: eight and five pointers. Every '<' may open an element
        // and a text node beside it, every '=' may end an attribute name; and the text is copied.
        static size_t treeBytesBound (const char* text, size_t size) noexcept
        {
            const auto openings = (size_t) std::count (text, text + size, '<');
            const auto equals = (size_t) std::count (text, text + size, '=');
            return size + openings * 2 * 8 * sizeof (void*) + equals * 5 * sizeof (void*);
        }

        /** Walks the document in order, without recursion, keeping what the parser reads. */
        void keep (const pugi::xml_node rootElement)
        {
            for (auto node = rootElement; ! refused;)
            {
                if (node.type() == pugi::node_element)
                    open (node);
                else if (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata)
                    text (node.value());

                if (node.type() == pugi::node_element && node.first_child())
                {
                    node = node.first_child();
                    continue;
                }

                // Leave this node and every ancestor whose children are all seen.
                for (;;)
                {
                    if (node.type() == pugi::node_element)
                        close();
                    if (node == rootElement)
                        return;
                    if (const auto next = node.next_sibling())
                    {
                        node = next;
                        break;
                    }
                    node = node.parent();
                }
            }
        }

        void open (const pugi::xml_node& element)
        {
            if (stack.size() >= (size_t) maxManifestDepth)
                return refuse();

            // Lookups never go below a BaseURL: what lies inside one only adds to its text.
            const auto parent = stack.empty() ? none : stack.back().node;
            const auto kind = stack.empty() ? Name::root : nameOf (element.name());
            const bool kept = stack.empty()
                           || (parent != none && kind != Name::other && nodes[parent].name != Name::baseUrl);

            if (! kept)
            {
                stack.push_back ({ none, none });
                return;
            }

            const auto index = (uint32_t) nodes.size();
            Node node { kind, 0, (uint32_t) attributes.size() };

            // pugixml does not refuse a repeated attribute; the first one counts, as a lookup finds it.
            uint32_t seen = 0;
            for (auto attribute : element.attributes())
                if (const auto key = keyOf (attribute.name()); key && (seen & (1u << (int) *key)) == 0)
                {
                    seen |= 1u << (int) *key;
                    addAttribute (*key, attribute.value());
                    ++node.numAttributes;
                }

            nodes.push_back (node);

            if (! stack.empty())
            {
                auto& top = stack.back();
                (top.lastChild == none ? nodes[top.node].firstChild : nodes[top.lastChild].nextSibling) = index;
                top.lastChild = index;
            }
            stack.push_back ({ index, none });

            if (kind == Name::baseUrl && collecting == none)
            {
                collecting = index;
                pendingText.clear();
            }
            charge();
        }

        void close()
        {
            if (refused)
                return;

            const auto index = stack.back().node;
            stack.pop_back();

            // Nothing is kept inside a BaseURL, so its text attribute follows its own ones.
            if (index != none && index == collecting)
            {
                addAttribute (Key::text, pendingText);
                ++nodes[index].numAttributes;
                collecting = none;
                pendingText.clear();
                charge();
            }
        }

        void text (std::string_view data)
        {
            if (collecting == none)
                return;
            pendingText.append (data);
            charge();
        }

        void addAttribute (Key key, std::string_view value)
        {
            attributes.push_back ({ key, (uint32_t) values.size(), (uint32_t) value.size() });
            values.append (value);
        }

        void charge()
        {
            const auto bytes = nodes.size() * sizeof (Node) + attributes.size() * sizeof (Attribute)
                             + values.size() + pendingText.size();
            if (bytes > maxTreeBytes)
                refuse();
        }

        void refuse() noexcept { refused = true; }

        std::vector<Node> nodes;
        std::vector<Attribute> attributes;
        std::string values;
        std::vector<Open> stack;
        std::string pendingText;
        uint32_t collecting = none;
        bool refused = false;
    };

    using Node = Manifest::Node;

    //==============================================================================
    // Decimal integer with optional sign and leading white space; reading stops at the first
    // other character; values beyond the type saturate (no overflow on hostile numbers).
    int64_t readInteger (std::string_view text, int64_t lowest, int64_t highest) noexcept
    {
        size_t i = 0;
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n'))
            ++i;

        bool negative = false;
        if (i < text.size() && (text[i] == '-' || text[i] == '+'))
            negative = text[i++] == '-';

        uint64_t magnitude = 0;
        constexpr uint64_t cap = (uint64_t) std::numeric_limits<int64_t>::max() + 1;
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
            magnitude = magnitude > cap / 10 ? cap : std::min (cap, magnitude * 10 + (uint64_t) (text[i] - '0'));

        if (negative)
        {
            const auto limit = (uint64_t) -(lowest + 1) + 1;   // |lowest|, without overflow
            return magnitude >= limit ? lowest : -(int64_t) magnitude;
        }
        return magnitude >= (uint64_t) highest ? highest : (int64_t) magnitude;
    }

    /** Attribute reading with the defaults of a missing attribute. */
    class Reader
    {
    public:
        explicit Reader (const Manifest& m) : manifest (m) {}

        juce::String text (const Node& node, Key key, const juce::String& defaultValue = {}) const
        {
            if (const auto value = manifest.attribute (node, key))
                return juce::String::fromUTF8 (value->data(), (int) value->size());
            return defaultValue;
        }

        int32_t int32 (const Node& node, Key key, int32_t defaultValue) const noexcept
        {
            if (const auto value = manifest.attribute (node, key))
                return (int32_t) readInteger (*value, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
            return defaultValue;
        }

        int64_t int64 (const Node& node, Key key, int64_t defaultValue) const noexcept
        {
            if (const auto value = manifest.attribute (node, key))
                return readInteger (*value, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
            return defaultValue;
        }

        /** The trimmed text of the first BaseURL child; empty when there is none or it is blank. */
        juce::String baseUrlOf (const Node* node) const
        {
            if (auto* b = manifest.child (node, Name::baseUrl))
                return text (*b, Key::text).trim();
            return {};
        }

        const Manifest& manifest;
    };

    // The "PT" form of mediaPresentationDuration: hours, minutes and seconds, each optional,
    // fractions allowed; anything before the "T" is not read.
    double parsePTDuration (const juce::String& text)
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
    int64_t mulTime (int64_t d, int64_t count) noexcept   { return (int64_t) ((uint64_t) d * (uint64_t) count); }

    /** Length of the reference's scheme ("http" of "http://..."), 0 when it has none. */
    int schemeLength (const juce::String& reference)
    {
        auto p = reference.getCharPointer();
        if (! juce::CharacterFunctions::isLetter (*p))
            return 0;

        for (int length = 0;; ++length, ++p)
        {
            const auto c = *p;
            if (c == ':')
                return length;
            if (! (juce::CharacterFunctions::isLetterOrDigit (c) || c == '+' || c == '-' || c == '.'))
                return 0;
        }
    }

    bool isAbsolute (const juce::String& reference)
    {
        return schemeLength (reference) > 0;
    }

    /** A base URL cut where references join it: "scheme://authority", the path, and whether the
        base is a URL at all (a local path has no scheme, and its "?" is no query). */
    struct BaseParts
    {
        juce::String scheme;        // without ":"; empty for a local path
        juce::String origin;        // "scheme://authority" or "scheme:"; empty for a local path
        juce::String path;          // without query or fragment

        explicit BaseParts (const juce::String& base)
        {
            const int colon = schemeLength (base);
            if (colon == 0)
            {
                path = base;
                return;
            }

            scheme = base.substring (0, colon);
            auto rest = base.substring (colon + 1);
            if (const int end = rest.indexOfAnyOf ("?#"); end >= 0)
                rest = rest.substring (0, end);

            int pathStart = 0;
            if (rest.startsWith ("//"))
            {
                pathStart = rest.indexOfChar (2, '/');
                if (pathStart < 0)
                    pathStart = rest.length();
            }
            origin = base.substring (0, colon + 1) + rest.substring (0, pathStart);
            path = rest.substring (pathStart);
            if (path.isEmpty() && pathStart > 0)
                path = "/";     // "http://host" has the root as its path
        }

        /** The path up to and including its last "/"; empty when it has none. */
        juce::String directory() const
        {
            return path.substring (0, path.lastIndexOfChar ('/') + 1);
        }
    };

    bool hasDotSegment (const juce::String& path)
    {
        return path == "." || path == ".." || path.startsWith ("./") || path.startsWith ("../")
            || path.contains ("/./") || path.contains ("/../") || path.endsWith ("/.") || path.endsWith ("/..");
    }

    /** Drops "." and ".." segments from a path as URL resolution does; a ".." at the root stays at the root. */
    juce::String removeDotSegments (const juce::String& path)
    {
        if (! hasDotSegment (path))
            return path;

        juce::StringArray out;
        juce::StringArray segments;
        segments.addTokens (path, "/", {});
        const bool absolute = path.startsWithChar ('/');
        const int first = absolute ? 1 : 0;

        for (int i = first; i < segments.size(); ++i)
        {
            const auto& segment = segments[i];
            const bool last = i == segments.size() - 1;
            if (segment == ".")
            {
                if (last)
                    out.add ({});
            }
            else if (segment == "..")
            {
                if (! out.isEmpty())
                    out.remove (out.size() - 1);
                if (last)
                    out.add ({});
            }
            else
            {
                out.add (segment);
            }
        }
        return (absolute ? "/" : "") + out.joinIntoString ("/");
    }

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
        if (size > maxSegmentUrlBytes)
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
            return (int) readInteger (digits, 0, maxNumberLength);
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

    //==============================================================================
    /** Collects the segment URLs and their identities within the bounds on their number and
        size; a remote manifest's entries that lead off http(s) are dropped. */
    class UrlBuilder
    {
    public:
        UrlBuilder (SegmentInfo& infoToFill, bool remoteManifest, const std::function<bool()>& stopQuery)
            : info (infoToFill), remoteOnly (remoteManifest), shouldStop (stopQuery)
        {
            for (auto& u : info.segmentUrls)
                usedBytes += u.getNumBytesAsUTF8();
        }

        void setBase (const juce::String& newBase)
        {
            base = newBase;
            const BaseParts parts (newBase);
            baseDirectory = parts.origin + removeDotSegments (parts.directory());
            plainJoin = parts.scheme.isNotEmpty() || parts.path.containsChar ('/');
        }

        /** resolveUrl against the base; the common plain reference ("seg-42.m4s") joins the
            directory found once, instead of taking the base apart for every segment. */
        juce::String resolve (const juce::String& reference) const
        {
            const bool plain = plainJoin && ! reference.startsWithChar ('/') && ! reference.containsAnyOf ("?#")
                            && ! isAbsolute (reference) && ! hasDotSegment (reference);
            return plain ? baseDirectory + reference : resolveUrl (base, reference);
        }

        bool isAllowed (const juce::String& url) const { return ! remoteOnly || isHttp (url); }

        /** Appends the URL of one media segment; false once the bounds are reached. */
        bool append (const CompiledTemplate& media, int32_t number, int64_t time, int64_t id)
        {
            if (media.isTooLong())
                return ! (full = true);
            return appendResolved (resolve (media.expand (number, time)), id);
        }

        /** Appends a resolved URL; false once the bounds are reached (nothing more is added). */
        bool appendResolved (juce::String url, int64_t id)
        {
            // A dropped entry costs its expansion all the same: it counts, or a timeline of
            // billions of dropped entries would never end.
            const auto bytes = url.getNumBytesAsUTF8();
            if (full || entries >= maxSegmentUrls || usedBytes + bytes > maxSegmentUrlBytes)
                return ! (full = true);

            if ((++entries % stopCheckInterval) == 0 && shouldStop && shouldStop())
                return ! (full = true);

            usedBytes += bytes;
            if (! isAllowed (url))
                return true;

            info.segmentUrls.push_back (std::move (url));
            info.segmentIds.push_back (id);
            return true;
        }

    private:
        static constexpr size_t stopCheckInterval = 4096;

        SegmentInfo& info;
        const bool remoteOnly;
        const std::function<bool()>& shouldStop;
        size_t entries = 0;
        juce::String base;
        juce::String baseDirectory;
        bool plainJoin = false;
        size_t usedBytes = 0;
        bool full = false;
    };

    //==============================================================================
    /** One S entry of a timeline that lists segments: count segments of d from start. */
    struct TimelineRun
    {
        int64_t start = 0;
        int64_t d = 0;
        int64_t count = 0;
    };

    /** The S entries with their running start times, read once. */
    std::vector<TimelineRun> readRuns (const Reader& reader, const Node& timeline)
    {
        std::vector<TimelineRun> runs;
        int64_t time = 0;
        for (auto* s = reader.manifest.child (&timeline, Name::s); s != nullptr; s = reader.manifest.nextSibling (*s, Name::s))
        {
            // A positive t sets the running time, even on an entry that lists nothing.
            if (const int64_t t = reader.int64 (*s, Key::t, 0); t > 0)
                time = t;

            const int32_t r = reader.int32 (*s, Key::r, 0);
            if (r < 0)
                continue;

            const TimelineRun run { time, reader.int32 (*s, Key::d, 0), (int64_t) r + 1 };
            runs.push_back (run);
            time = addTime (time, mulTime (run.d, run.count));
        }
        return runs;
    }

    /** How many entries of a live timeline lie before its live window: all but the last few, and
        fewer when suggestedPresentationDelay before the timeline's end lies further back (a delay
        shorter than a few segments, as packagers often write, never narrows the window). */
    int64_t entriesBeforeLiveWindow (const std::vector<TimelineRun>& runs, int64_t timescale, double delaySeconds)
    {
        int64_t total = 0;
        for (auto& run : runs)
            total += run.count;

        // A window beyond the URL bound keeps its newest entries: the live edge is at the end.
        const int64_t keepNewest = std::max<int64_t> (0, total - (int64_t) maxSegmentUrls);

        const int64_t lastFew = std::max<int64_t> (0, total - liveWindowBehindEdge);
        if (delaySeconds <= 0.0 || runs.empty())
            return std::max (keepNewest, lastFew);

        const auto& last = runs.back();
        const auto end = addTime (last.start, mulTime (last.d, last.count));
        const double target = (double) end - delaySeconds * (double) std::max<int64_t> (1, timescale);

        int64_t before = 0;
        for (auto& run : runs)
        {
            // Entries of this run that end at or before the target are before the window.
            int64_t ended = 0;
            if (run.d > 0)
                ended = (int64_t) std::clamp (std::floor ((target - (double) run.start) / (double) run.d), 0.0, (double) run.count);
            else if ((double) run.start <= target)
                ended = run.count;

            before += ended;
            if (ended < run.count)
                break;
        }
        return std::max (keepNewest, std::min (before, lastFew));
    }

    void readTimeline (const Reader& reader, const Node& timeline, const CompiledTemplate& media, SegmentInfo& info,
                       int64_t timescale, UrlBuilder& urls)
    {
        const auto runs = readRuns (reader, timeline);
        for (auto& run : runs)
            info.longestSegment = std::max (info.longestSegment, (double) run.d / (double) std::max<int64_t> (1, timescale));
        int64_t skip = info.isDynamic ? entriesBeforeLiveWindow (runs, timescale, info.suggestedPresentationDelay) : 0;
        int32_t number = info.startNumber;

        for (auto& run : runs)
        {
            int64_t time = run.start;
            int64_t count = run.count;
            if (skip > 0)
            {
                const auto skipped = std::min (skip, count);
                time = addTime (time, mulTime (run.d, skipped));
                number = addNumber (number, skipped);
                skip -= skipped;
                count -= skipped;
            }

            for (int64_t k = 0; k < count; ++k)
            {
                if (! urls.append (media, number, time, time))
                    return;
                time = addTime (time, run.d);
                number = addNumber (number, 1);
            }
        }
    }

    void readLiveWindow (const Reader& reader, const CompiledTemplate& media, const SegmentInfo& info, int64_t nowMs,
                         UrlBuilder& urls)
    {
        // The window ends two after the edge: kept within 32-bit numbers.
        constexpr int64_t highestEdge = std::numeric_limits<int32_t>::max() - 2;
        int64_t edge = info.startNumber;

        if (const auto text = reader.text (reader.manifest.root(), Key::availabilityStartTime); text.isNotEmpty())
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
        const int64_t first = std::max<int64_t> (edge - liveWindowBehindEdge, info.startNumber);

        for (int k = 0; k < liveWindowSize; ++k)
            if (! urls.append (media, (int32_t) (first + k), 0, first + k))
                return;
    }

    void readStaticCount (const Reader& reader, const CompiledTemplate& media, const SegmentInfo& info, UrlBuilder& urls)
    {
        const auto text = reader.text (reader.manifest.root(), Key::mediaPresentationDuration);
        int64_t count = defaultStaticCount;

        if (text.startsWithIgnoreCase ("PT"))
        {
            const double total = parsePTDuration (text);
            if (total > 0.0 && info.segmentDuration > 0.0)
            {
                const double segments = std::ceil (total / info.segmentDuration);
                count = segments < (double) maxSegmentUrls ? (int64_t) segments : (int64_t) maxSegmentUrls;
            }
        }

        for (int64_t k = 0; k < count; ++k)
        {
            const auto number = addNumber (info.startNumber, k);
            if (! urls.append (media, number, 0, number))
                return;
        }
    }

    void readTemplate (const Reader& reader, const Node& tpl, SegmentInfo& info, const juce::String& representationId,
                       int32_t bandwidth, int64_t nowMs, UrlBuilder& urls)
    {
        const auto initialization = reader.text (tpl, Key::initialization);
        const CompiledTemplate media (reader.text (tpl, Key::media), representationId, bandwidth);
        info.startNumber = reader.int32 (tpl, Key::startNumber, 1);
        const int64_t timescale = reader.int64 (tpl, Key::timescale, 1);
        const int64_t duration = reader.int64 (tpl, Key::duration, 0);

        info.segmentDuration = (duration >= 1 && timescale >= 1) ? (double) (uint64_t) duration / (double) (uint64_t) timescale
                                                                 : 2.0;
        if (info.isDynamic)
            info.segmentDuration = std::max (info.segmentDuration, minLiveSegmentDuration);
        info.longestSegment = info.segmentDuration;

        if (initialization.isNotEmpty())
            if (const CompiledTemplate init (initialization, representationId, bandwidth); ! init.isTooLong())
                if (auto url = urls.resolve (init.expand (0, 0)); urls.isAllowed (url))
                    info.initUrl = std::move (url);

        if (auto* timeline = reader.manifest.child (&tpl, Name::segmentTimeline))
            readTimeline (reader, *timeline, media, info, timescale, urls);
        else if (info.isDynamic)
            readLiveWindow (reader, media, info, nowMs, urls);
        else
            readStaticCount (reader, media, info, urls);
    }

    void readList (const Reader& reader, const Node& list, SegmentInfo& info, UrlBuilder& urls)
    {
        if (auto* init = reader.manifest.child (&list, Name::initialization))
            if (const auto source = reader.text (*init, Key::sourceUrl); source.isNotEmpty())
                if (auto url = urls.resolve (source); urls.isAllowed (url))
                    info.initUrl = std::move (url);

        const int64_t timescale = reader.int64 (list, Key::timescale, 1);
        if (const int64_t duration = reader.int64 (list, Key::duration, 0); duration >= 1 && timescale >= 1)
            info.longestSegment = (double) duration / (double) timescale;

        // A live list starts a few entries behind its newest one, as a live timeline does.
        int64_t skip = 0;
        if (info.isDynamic)
        {
            for (auto* s = reader.manifest.child (&list, Name::segmentUrl); s != nullptr; s = reader.manifest.nextSibling (*s, Name::segmentUrl))
                ++skip;
            skip = std::max<int64_t> (0, skip - liveWindowBehindEdge);
        }

        // An entry's identity is its position from the list's startNumber, empty entries counted.
        int64_t id = reader.int32 (list, Key::startNumber, 1);
        for (auto* s = reader.manifest.child (&list, Name::segmentUrl); s != nullptr;
             s = reader.manifest.nextSibling (*s, Name::segmentUrl), ++id, --skip)
        {
            // List entries are used as written: no identifiers are expanded.
            if (const auto media = reader.text (*s, Key::media); media.isNotEmpty() && skip <= 0)
                if (! urls.appendResolved (urls.resolve (media), id))
                    return;
        }
    }

    /** The period's SCTE-35 events that have a duration: ad breaks, each from its presentation
        time for its duration. An event without a duration says nothing its binary payload
        would not have to be decoded for, and is left out. */
    void readBreakEvents (const Reader& reader, const Node& period, double periodStartInMedia, SegmentInfo& info)
    {
        const auto& m = reader.manifest;
        for (auto* stream = m.child (&period, Name::eventStream); stream != nullptr; stream = m.nextSibling (*stream, Name::eventStream))
        {
            if (! reader.text (*stream, Key::schemeIdUri).startsWithIgnoreCase ("urn:scte:scte35:"))
                continue;

            const auto timescale = (double) reader.int64 (*stream, Key::timescale, 1);
            const auto offset = (double) reader.int64 (*stream, Key::presentationTimeOffset, 0);
            if (timescale < 1.0)
                continue;

            for (auto* e = m.child (stream, Name::event); e != nullptr && info.breakEvents.size() < maxBreakEvents;
                 e = m.nextSibling (*e, Name::event))
            {
                const auto duration = (double) reader.int64 (*e, Key::duration, 0) / timescale;
                if (duration <= 0.0)
                    continue;
                const auto start = ((double) reader.int64 (*e, Key::presentationTime, 0) - offset) / timescale;
                info.breakEvents.push_back ({ reader.text (*e, Key::id), periodStartInMedia + start, duration });
            }
        }
    }

    bool isAudioSet (const Reader& reader, const Node& set, juce::String& mimeType)
    {
        const auto setMime = reader.text (set, Key::mimeType);
        if (setMime.startsWithIgnoreCase ("audio") || reader.text (set, Key::contentType).equalsIgnoreCase ("audio"))
        {
            mimeType = setMime;
            return true;
        }

        for (auto* rep = reader.manifest.child (&set, Name::representation); rep != nullptr;
             rep = reader.manifest.nextSibling (*rep, Name::representation))
        {
            if (const auto repMime = reader.text (*rep, Key::mimeType); repMime.startsWithIgnoreCase ("audio"))
            {
                mimeType = repMime;
                return true;
            }
        }
        return false;
    }

    /** Each level's BaseURL joins the base of the level above, from the manifest URL down. */
    juce::String joinBase (const Reader& reader, const juce::String& base, const Node* level)
    {
        if (const auto ref = reader.baseUrlOf (level); ref.isNotEmpty())
            return resolveUrl (base, ref);
        return base;
    }

    struct AudioChoice
    {
        const Node* period = nullptr;
        const Node* set = nullptr;
        const Node* representation = nullptr;   // null when the set stands in for it
        int32_t bestBandwidth = -1;
    };

    AudioChoice chooseAudio (const Reader& reader, juce::String& mimeType)
    {
        const auto& m = reader.manifest;
        AudioChoice choice;

        for (auto* p = m.child (&m.root(), Name::period); p != nullptr && choice.set == nullptr; p = m.nextSibling (*p, Name::period))
            for (auto* a = m.child (p, Name::adaptationSet); a != nullptr; a = m.nextSibling (*a, Name::adaptationSet))
                if (isAudioSet (reader, *a, mimeType))
                {
                    choice.period = p;
                    choice.set = a;
                    break;
                }

        if (choice.set == nullptr)
            return choice;

        // The highest bandwidth wins; the earliest of equals; a negative one never.
        for (auto* rep = m.child (choice.set, Name::representation); rep != nullptr; rep = m.nextSibling (*rep, Name::representation))
            if (const int32_t bw = reader.int32 (*rep, Key::bandwidth, 0); bw > choice.bestBandwidth)
            {
                choice.bestBandwidth = bw;
                choice.representation = rep;
            }

        return choice;
    }

    Failure readManifest (const Manifest& manifest, const juce::String& mpdUrl, SegmentInfo& info, int64_t nowMs,
                          const std::function<bool()>& shouldStop)
    {
        const Reader reader (manifest);
        const auto& root = manifest.root();
        const auto& m = manifest;

        info.isDynamic = reader.text (root, Key::type, "static").equalsIgnoreCase ("dynamic");
        info.minimumUpdatePeriod = parseIsoDuration (reader.text (root, Key::minimumUpdatePeriod));
        info.suggestedPresentationDelay = parseIsoDuration (reader.text (root, Key::suggestedPresentationDelay));

        const auto choice = chooseAudio (reader, info.mimeType);
        if (choice.set == nullptr)
            return Failure::noAudio;

        const Node& chosen = choice.representation != nullptr ? *choice.representation : *choice.set;

        if (info.mimeType.isEmpty())
            info.mimeType = reader.text (chosen, Key::mimeType, "audio/mp4");

        const auto representationId = reader.text (chosen, Key::id, "1");
        const int32_t bandwidth = reader.int32 (chosen, Key::bandwidth, choice.bestBandwidth);

        auto base = joinBase (reader, mpdUrl, &root);
        base = joinBase (reader, base, choice.period);
        base = joinBase (reader, base, choice.set);
        // When the set stands in for a missing Representation its BaseURL is already applied.
        if (choice.representation != nullptr)
            base = joinBase (reader, base, choice.representation);

        info.bandwidth = std::max<int64_t> (0, bandwidth);
        UrlBuilder urls (info, ! isLocalManifest (mpdUrl), shouldStop);
        urls.setBase (base);

        const Node* segmentTemplate = m.child (&chosen, Name::segmentTemplate);
        if (segmentTemplate == nullptr) segmentTemplate = m.child (choice.set, Name::segmentTemplate);
        if (segmentTemplate == nullptr) segmentTemplate = m.child (choice.period, Name::segmentTemplate);

        // Event times are on the period's timeline; the audio's timestamps are its media time,
        // which the template's offset says where the period starts in.
        double periodStartInMedia = 0.0;
        if (segmentTemplate != nullptr)
            if (const auto ts = reader.int64 (*segmentTemplate, Key::timescale, 1); ts >= 1)
                periodStartInMedia = (double) reader.int64 (*segmentTemplate, Key::presentationTimeOffset, 0) / (double) ts;
        readBreakEvents (reader, *choice.period, periodStartInMedia, info);

        if (segmentTemplate != nullptr)
        {
            readTemplate (reader, *segmentTemplate, info, representationId, bandwidth, nowMs, urls);
            return Failure::none;
        }

        const Node* segmentList = m.child (&chosen, Name::segmentList);
        if (segmentList == nullptr) segmentList = m.child (choice.set, Name::segmentList);

        if (segmentList != nullptr)
            readList (reader, *segmentList, info, urls);
        else
            urls.appendResolved (base, info.startNumber);

        return Failure::none;
    }

    // One number of an ISO 8601 duration: digits with an optional fraction ("." or ",").
    bool readDecimal (juce::String::CharPointerType& p, double& value)
    {
        juce::String digits;
        bool any = false, fraction = false;
        for (;; ++p)
        {
            const auto c = *p;
            if (c >= '0' && c <= '9')
                any = true;
            else if ((c == '.' || c == ',') && ! fraction)
                fraction = true;
            else
                break;
            digits += (c == ',' ? (juce::juce_wchar) '.' : c);
        }
        value = digits.getDoubleValue();
        return any;
    }
}

//==============================================================================
const char* getFailureText (Failure failure) noexcept
{
    switch (failure)
    {
        case Failure::none:            return "";
        case Failure::downloadFailed:  return "Failed to download MPD";
        case Failure::emptyResponse:   return "Empty MPD response";
        case Failure::parseError:      return "MPD XML parse error";
        case Failure::noAudio:         return "No audio in MPD";
    }
    return "";
}

bool isHttp (const juce::String& url)
{
    return url.startsWithIgnoreCase ("http://") || url.startsWithIgnoreCase ("https://");
}

bool isLocalManifest (const juce::String& manifestUrl)
{
    return manifestUrl.startsWithIgnoreCase ("file:") || manifestUrl.startsWithChar ('/');
}

juce::String resolveUrl (const juce::String& base, const juce::String& reference)
{
    if (isAbsolute (reference))
        return reference;

    const BaseParts parts (base);
    if (parts.scheme.isEmpty() && ! parts.path.containsChar ('/'))
        return reference;

    // The reference's own query and fragment are kept as written; only its path is resolved.
    const int pathEnd = reference.indexOfAnyOf ("?#");
    const auto refPath = pathEnd >= 0 ? reference.substring (0, pathEnd) : reference;
    const auto refTail = pathEnd >= 0 ? reference.substring (pathEnd) : juce::String();

    if (reference.startsWith ("//"))
        return parts.scheme.isNotEmpty() ? parts.scheme + ":" + reference : reference;

    if (refPath.startsWithChar ('/'))
        return parts.origin + removeDotSegments (refPath) + refTail;

    if (refPath.isEmpty() && refTail.startsWithChar ('?'))
        return parts.origin + parts.path + refTail;

    return parts.origin + removeDotSegments (parts.directory() + refPath) + refTail;
}

double parseIsoDuration (const juce::String& text)
{
    const auto trimmed = text.trim();
    auto p = trimmed.getCharPointer();
    if (*p != 'P' && *p != 'p')
        return 0.0;
    ++p;

    // Designators in their order; "M" means months before the "T" and minutes after it.
    static constexpr struct { juce::juce_wchar letter; bool afterT; double seconds; } units[] = {
        { 'Y', false, 365.0 * 86400.0 }, { 'M', false, 30.0 * 86400.0 }, { 'W', false, 7.0 * 86400.0 },
        { 'D', false, 86400.0 }, { 'H', true, 3600.0 }, { 'M', true, 60.0 }, { 'S', true, 1.0 },
    };

    double total = 0.0;
    size_t next = 0;
    bool inTime = false, any = false;

    while (! p.isEmpty())
    {
        if ((*p == 'T' || *p == 't') && ! inTime)
        {
            inTime = true;
            ++p;
            continue;
        }

        double value = 0.0;
        if (! readDecimal (p, value))
            return 0.0;

        const auto letter = juce::CharacterFunctions::toUpperCase (*p);
        while (next < std::size (units) && (units[next].letter != letter || units[next].afterT != inTime))
            ++next;
        if (next == std::size (units))
            return 0.0;

        total += value * units[next++].seconds;
        any = true;
        ++p;
    }

    return any && std::isfinite (total) ? total : 0.0;
}

Failure parse (const juce::String& text, const juce::String& mpdUrl, SegmentInfo& info, int64_t nowMs,
               const std::function<bool()>& shouldStop)
{
    if (text.isEmpty())
        return Failure::emptyResponse;

    Manifest manifest;
    const auto* utf8 = text.toRawUTF8();
    if (! manifest.read (utf8, std::strlen (utf8)))
        return Failure::parseError;

    return readManifest (manifest, mpdUrl, info, nowMs, shouldStop);
}
}
