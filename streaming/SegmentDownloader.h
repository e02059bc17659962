#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>

class DecoderSession;

/** Downloads what a segmented stream is made of (manifests and playlists, keys, segments) on a
    decoder's worker thread, each into memory within a bound, cancellable by the session's stop.
    A local file is read the same way. Worker thread only.
*/
class SegmentDownloader
{
public:
    static constexpr int chunkBytes = 32768;

    explicit SegmentDownloader (DecoderSession& sessionToServe) noexcept : session (sessionToServe) {}

    /** The whole body of address into out; false when it could not be opened, answered with an
        error status, ran past maxBytes or a stop came first. extraHeaders: request headers, one
        a line (an Accept, a Range). */
    bool fetch (const juce::String& address, const juce::String& extraHeaders, int timeoutMs, int64_t maxBytes,
                juce::MemoryBlock& out);

    /** The HTTP status of the last fetch; 0 when none was answered (a local file, no connection). */
    int getLastHttpStatus() const noexcept   { return lastHttpStatus; }

private:
    bool readBody (juce::InputStream& in, int64_t maxBytes, juce::MemoryBlock& out);

    DecoderSession& session;
    int lastHttpStatus = 0;

    JUCE_DECLARE_NON_COPYABLE (SegmentDownloader)
};
