#pragma once

#include "Decoder.h"

#include <functional>
#include <memory>
#include <string>

/** Opens one stream with FFmpeg (HLS and anything else FFmpeg opens), decodes its audio on
    its own worker thread and pushes it, as interleaved float, into one LoudnessAnalyzer.

    The worker waits for room in the analyzer's ring rather than drop audio, so a recorded
    stream is measured at the pace its ring is drained. A network URL only reaches network
    protocols; a path or file: URL (a file or a FIFO) is read as given.
*/
class StreamDecoder final : public Decoder
{
public:
    static constexpr int stopWaitMs = 2000;
    static constexpr int maxReadRetries = 29;
    static constexpr int readRetryDelayMs = 200;
    // An end this far before a recorded programme's duration means the source stopped sending.
    static constexpr double cutShortSeconds = 2.0;

    /** Decodes through the process-wide FFmpeg libraries. */
    StreamDecoder();
    /** Decodes through the given set of libraries, which must outlive the decoder. */
    explicit StreamDecoder (FFmpegLoader::Libraries& libraries);
    ~StreamDecoder() override;

private:
    class Job;

    std::function<void()> makeRun (const std::string& url, DecoderStart start,
                                   std::shared_ptr<DecoderSession> session,
                                   std::shared_ptr<Report> runReport) override;
    const char* getThreadName() const noexcept override   { return "StreamDecoder"; }
    juce::String describeStatus (uint64_t word) const override;
    uint64_t getConnectingStatus() const noexcept override;
    uint64_t getStatusAfterStop (uint64_t word) const noexcept override;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (StreamDecoder)
};
