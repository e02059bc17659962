#pragma once

#include "Decoder.h"
#include "SegmentDownloader.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <memory>

class AnalyzerFeed;
class SegmentBytes;
namespace FFmpegLoader { class Libraries; }

/** A segment decoder's status word: its kind of status in the top 8 bits, a segment's position
    and the list's count in 28 bits each, so one atomic word carries what the text is built from. */
namespace SegmentStatus
{
    inline constexpr int positionShift = 28;
    inline constexpr uint64_t fieldMask = (uint64_t (1) << positionShift) - 1;

    template <typename Kind>
    constexpr uint64_t wordOf (Kind kind, uint32_t index = 0, uint32_t count = 0) noexcept
    {
        return ((uint64_t) kind << (2 * positionShift)) | (((uint64_t) index & fieldMask) << positionShift)
             | ((uint64_t) count & fieldMask);
    }

    template <typename Kind>
    constexpr Kind kindOf (uint64_t word) noexcept   { return (Kind) (word >> (2 * positionShift)); }

    /** "position/count". */
    juce::String positionOf (uint64_t word);
}

/** What one run of a segment decoder (HLS, DASH) does the same way whatever the stream's
    format: decode an input of chained segments into the feed, and report its progress to the
    decoder that started it. Worker thread only.
*/
class SegmentJob
{
protected:
    SegmentJob (FFmpegLoader::Libraries& librariesToUse, std::shared_ptr<DecoderSession> sessionToUse,
                std::shared_ptr<Decoder::Report> reportTo);

    /** Decodes one input to its end, the codec drained; false when a stop came first. Only the
        demuxers named read it, and nothing is opened by name. The run is decoding from the
        first input that opens. */
    bool playInput (SegmentBytes& bytes, const char* demuxers);

    void publishFormat();
    void publishStatus (uint64_t word);
    void setState (DecoderState state);
    void finishStopped (uint64_t stoppedWord);
    /** The run ends in a failure, on an HTTP error when the last download was answered with one. */
    void finishWithError();

    FFmpegLoader::Libraries& libraries;
    const std::shared_ptr<DecoderSession> session;
    const std::shared_ptr<Decoder::Report> report;
    AnalyzerFeed* feed = nullptr;    // the run's, while it runs
    SegmentDownloader downloader { *session };

    JUCE_DECLARE_NON_COPYABLE (SegmentJob)
};
