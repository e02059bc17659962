#pragma once

#include <juce_core/juce_core.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

/** The HLS playlist parser: the text of a master or media playlist and the URL it came from in,
    what a segment reader needs to fetch the audio and to see the ad breaks marked in it. No
    network and no state: every function may run on any thread.

    A playlist fetched over the network yields only http(s) URLs: an entry that would lead
    elsewhere (a file: URI, a data: key) is dropped as the DASH parser drops its own. A local
    playlist (a file: URL or an absolute path) may name local files.
*/
namespace HlsPlaylistParser
{
    /** Why a playlist could not be read. */
    enum class Failure
    {
        none,
        emptyResponse,
        notAPlaylist,
        parseError,
        noAudio,
        tooLarge
    };

    /** The status text of a failure ("Empty playlist response", "Not an HLS playlist",
        "Playlist parse error", "No audio in playlist", "Playlist too large"); empty for none. */
    const char* getFailureText (Failure failure) noexcept;

    enum class Kind
    {
        master,
        media
    };

    /** A playlist with #EXTINF or #EXT-X-TARGETDURATION is a media playlist, one with
        #EXT-X-STREAM-INF or #EXT-X-MEDIA a master one. A text with neither (a live playlist
        before its first segment, or no playlist at all) counts as media: parseMedia tells which. */
    Kind kindOf (const juce::String& text);

    //==============================================================================
    struct Variant
    {
        juce::String url;            // absolute
        int64_t bandwidth = 0;       // bits per second; 0 when the playlist gives none
        juce::String codecs;         // as written, e.g. "avc1.64001f,mp4a.40.2"; empty when not given
        juce::String audioGroup;     // the AUDIO group's id; empty when none
    };

    struct Rendition
    {
        juce::String url;            // absolute; empty: the audio is muxed into the variants
        juce::String groupId, name, language;
        bool isDefault = false, autoselect = false;
        juce::String channels;       // as written, e.g. "2" or "16/JOC"
    };

    struct MasterPlaylist
    {
        std::vector<Variant> variants;             // in the order listed
        std::vector<Rendition> audioRenditions;    // TYPE=AUDIO only, in the order listed
    };

    /** Parses a master playlist fetched from playlistUrl into playlist, which the caller hands in
        freshly initialised. noAudio when chooseAudioUrl would find nothing. A malformed
        attribute list in #EXT-X-STREAM-INF or #EXT-X-MEDIA is a parse error. */
    Failure parseMaster (const juce::String& text, const juce::String& playlistUrl, MasterPlaylist& playlist);

    /** The media playlist to measure, empty when there is none. Loudness does not depend on the
        video, so the cheapest road to the audio wins:
        1. the lowest-bandwidth audio-only variant (its CODECS name audio codecs only);
        2. else the DEFAULT (else the first) rendition with a URI of the AUDIO group of the
           lowest-bandwidth variant that names a group;
        3. else the lowest-bandwidth variant that may carry audio (the audio is muxed in); a
           variant whose CODECS name only video and which names no AUDIO group carries none.
        Of equal bandwidths the one listed first wins. */
    juce::String chooseAudioUrl (const MasterPlaylist& playlist);

    //==============================================================================
    /** An ad break's edge, as a packager marked it. */
    struct Marker
    {
        enum class Type
        {
            breakStart,
            breakEnd
        };

        Type type = Type::breakStart;
        double offsetSeconds = 0.0;              // from the start of the segment it is attached to, >= 0
        std::optional<double> plannedDuration;   // seconds, a breakStart's when the playlist tells it
        std::optional<int64_t> startDateMs;      // an EXT-X-DATERANGE's date of this edge (ms since 1970 UTC)
        juce::String id;                         // the EXT-X-DATERANGE's ID, else empty
    };

    struct Key
    {
        enum class Method
        {
            none,
            aes128,
            sampleAes,
            other
        };

        Method method = Method::none;
        juce::String url;                        // absolute; empty for none, or when not allowed
        std::optional<std::array<uint8_t, 16>> iv; // given, or the sequence number big-endian;
                                                   // absent for none and for a key format other than identity
    };

    struct Segment
    {
        juce::String url;                        // absolute
        double duration = 0.0;                   // seconds, from #EXTINF
        int64_t sequence = 0;                    // media sequence number
        std::optional<int64_t> byteRangeOffset, byteRangeLength;
        Key key;
        juce::String mapUrl;                     // EXT-X-MAP URI, absolute; empty when none
        std::optional<int64_t> mapOffset, mapLength;
        bool discontinuity = false;
        std::optional<int64_t> programDateTimeMs; // ms since 1970 UTC, its own or carried forward
                                                  // from the previous dated segment + durations
        std::vector<Marker> markers;             // in the order of their offsets
    };

    struct MediaPlaylist
    {
        std::vector<Segment> segments;
        double targetDuration = 0.0;             // seconds
        int64_t mediaSequence = 0;
        bool endList = false;
        juce::String playlistType;               // "VOD", "EVENT" or empty
        int64_t discontinuitySequence = 0;

        /** Date-ranges that start after the last segment's end (or name a date in a playlist
            whose segments are not dated yet): a later refresh places them. Their offset is 0. */
        std::vector<Marker> pendingMarkers;
    };

    /** Parses a media playlist fetched from playlistUrl into playlist, which the caller hands in
        freshly initialised. Returns Failure::none on success, also when no segment results (a
        live playlist before its first segment); never noAudio.

        A segment dropped because its URL (or its EXT-X-MAP's) is not allowed still takes its
        sequence number; the next one kept gets its markers and is marked a discontinuity. A malformed #EXTINF, #EXT-X-KEY, #EXT-X-MAP, #EXT-X-BYTERANGE or
        sequence number is a parse error; a marker tag that cannot be read is skipped.

        Markers attach to the segment that the tag precedes, at offset 0:
        - #EXT-X-CUE-OUT (":30", ":DURATION=30") starts a break, #EXT-X-CUE-IN ends it.
        - #EXT-X-CUE-OUT-CONT (":ElapsedTime=5,Duration=30" or ":5/30") is read only when no
          break is open at that point of this playlist: the window then starts within a break,
          and the segment gets a breakStart whose plannedDuration is what remains (Duration -
          ElapsedTime; absent when either is missing).
        - #EXT-X-DATERANGE with SCTE35-OUT starts a break (plannedDuration from DURATION, else
          PLANNED-DURATION, else END-DATE - START-DATE; the caller closes it then when no end
          comes); with SCTE35-IN it ends one at END-DATE, else START-DATE + DURATION, else
          START-DATE. With SCTE35-CMD alone, an unencrypted splice_insert's
          out_of_network_indicator tells which (and its break_duration the planned duration);
          any other command is ignored. The same ID and edge is given once per parse, and
          keeps its ID across refreshes so that the caller can recognise it.
          When the playlist's segments are dated (EXT-X-PROGRAM-DATE-TIME), a date-range goes
          to the segment whose dated span holds its date, at that offset; a date before the
          first dated segment to that segment at offset 0, one in a gap between dated spans to
          the next at offset 0, one after the last span to pendingMarkers. Without dates it
          goes where its tag stands.
        A packager that marks one break in both dialects gives both markers; only the
        date-range's carry an ID.
        Cue tags after the last segment are not kept (the next refresh repeats them before the
        segment they precede); date-ranges there go to pendingMarkers.
    */
    Failure parseMedia (const juce::String& text, const juce::String& playlistUrl, MediaPlaylist& playlist);

    // Bounds against hostile or broken input, far above real playlists: a day of one-second
    // segments is 86400 entries; a long event playlist with signed URLs a few MiB.
    inline constexpr int64_t maxPlaylistBytes = 16 << 20;
    inline constexpr size_t maxLineBytes = 64 << 10;
    inline constexpr size_t maxSegments = 200000;             // also the bound on variants and renditions
    inline constexpr size_t maxUrlBytes = 64u << 20;          // all resolved URL text together
    inline constexpr size_t maxMarkers = 100000;
    inline constexpr size_t maxAttributes = 256;              // in one tag's attribute list
    inline constexpr double maxSegmentDuration = 86400.0;     // seconds, also the target duration's bound
    inline constexpr double maxBreakDuration = 1.0e7;         // seconds (115 days), a planned duration's bound
    inline constexpr int64_t maxSequenceNumber = int64_t (1) << 53; // also offsets and lengths in bytes
}
