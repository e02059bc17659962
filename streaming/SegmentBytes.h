#pragma once

#include "FFmpegAudioInput.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <deque>
#include <functional>

/** The demuxers a segment of this media type may be read with: never a playlist or any other
    format that opens further names. */
const char* demuxersForMediaType (const juce::String& mimeType);

/** Whether downloaded bytes can begin a segment of a demuxer's format, so a page some server
    answers with (a captive portal's, an error text) is refused as a failed segment before it
    reaches the demuxer, which would otherwise skip through what follows it. */
bool looksLikeSegment (const juce::MemoryBlock& bytes, const char* demuxers);

/** The bytes of one input. Either a chain (an initialization segment, then media segments
    pulled one at a time as the demuxer asks for more, only the one being read held) or one
    whole file that the demuxer may seek in (a file whose index follows its media).

    A segment pulled may come with a task for where its audio starts: it runs with the
    timestamp of the first audio packet read from the segment's bytes, so what a playlist says
    of a segment (an ad break at its start) lands on the audio's own timeline.
*/
class SegmentBytes final : public FFmpegAudioInput::ByteSource
{
public:
    /** Runs with the timestamp, in seconds, of the first audio packet of a segment. */
    using AtAudioStart = std::function<void (double seconds)>;

    /** Fills its argument with the next segment and may set the task for its audio's start;
        false: the input ends here. */
    using Pull = std::function<bool (juce::MemoryBlock&, AtAudioStart&)>;

    SegmentBytes (const juce::MemoryBlock& initialization, Pull pullNext);
    explicit SegmentBytes (juce::MemoryBlock wholeFile);

    int read (uint8_t* buffer, int size) override;
    bool canSeek() const noexcept override   { return pull == nullptr; }
    int64_t seek (int64_t offset, int whence) override;
    void audioPacketRead (int64_t position, double seconds) override;

private:
    struct Waiting
    {
        int64_t start;          // where the segment begins in the input
        AtAudioStart task;
    };

    juce::MemoryBlock current;
    size_t position = 0;
    int64_t start = 0;   // where current begins in the input
    Pull pull;
    std::deque<Waiting> waiting;

    JUCE_DECLARE_NON_COPYABLE (SegmentBytes)
};
