#pragma once

#include "DecoderSession.h"
#include "analysis/BreakMeter.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <limits>
#include <utility>
#include <cstdint>
#include <vector>

struct FFmpegFunctions;
struct FFmpegLayout;
struct AVFrame;
struct SwrContext;

/** Converts decoded frames to the analyzer's format and hands them over with back-pressure.

    The measured format is set once per run, from the stream's codec parameters or else from
    the first frame; frames of another rate or channel count (a variant switch, a mono break)
    go through libswresample into that format, so one measurement runs on. When the ring is
    full the feed waits, outside the analyzer's calls, a tenth of a second at a time (the room a
    tenth of a second's audio needs, at real-time pace), so nothing is dropped.
    Worker thread only.
*/
class AnalyzerFeed
{
public:
    static constexpr int waitForRoomMs = 100;

    AnalyzerFeed (const FFmpegFunctions& functions, const FFmpegLayout& layout, DecoderSession& session);
    ~AnalyzerFeed();

    /** Frames also go to this count (kept by the decoder), and an analyzer that already
        measures the format found is kept rather than started afresh. */
    void continueInto (std::atomic<uint64_t>* deliveredCount, bool keepMeasurement) noexcept
    {
        sharedCount = deliveredCount;
        keepAnalyzer = keepMeasurement;
    }

    bool hasFormat() const noexcept          { return sampleRate != 0; }
    uint32_t getSampleRate() const noexcept  { return sampleRate; }
    int getNumChannels() const noexcept      { return numChannels; }

    /** Sets the measured format and (re)initialises the analyzer to it. */
    void setFormat (uint32_t rate, int channels);

    /** Measures one decoded frame from its sample firstSample on; false when the run must end
        (stop requested). frameSeconds: the frame's timestamp on the input's media timeline,
        NaN when it has none; breaks scheduled by time are placed with it. */
    bool deliver (const AVFrame* frame, int firstSample = 0, double frameSeconds = std::numeric_limits<double>::quiet_NaN());

    /** An ad break starts or ends at this time of the input's media timeline: the analyzer is
        told before the first frame at or after it, to the sample where the frame is measured
        in its own format (to the frame where it is converted). A time already passed applies
        before the next frame. At most maxScheduledBreaks wait; later ones are dropped. */
    void scheduleBreak (double mediaSeconds, const BreakMark& mark);

    static constexpr size_t maxScheduledBreaks = 256;

    /** Audio before this time of the input's media timeline is not measured: a run that
        resumes a programme within a segment. To the sample where frames carry timestamps. */
    void skipUntil (double mediaSeconds) noexcept   { skipBefore = mediaSeconds; }

    /** The audio delivered next does not follow on from what came before (a gap in the input). */
    void markDiscontinuity();

    /** Hands over what the resampler still holds; call at the end of the input. */
    bool finish();

    /** Frames the input yielded in this run, measured or not (with no analyzer lent, nothing is). */
    uint64_t getFramesDecoded() const noexcept   { return framesDecoded; }

    /** Plausible values, else 0. */
    static uint32_t plausibleRate (int rate) noexcept;
    static int plausibleChannels (int channels) noexcept;

private:
    bool deliverDirect (const AVFrame* frame, int format, int numSamples, int firstSample, double frameSeconds);
    bool deliverResampled (const AVFrame* frame, int format, int rate, int channels, int numSamples, int firstSample);
    bool prepareResampler (int format, int rate, int channels);
    void freeResampler();
    bool push (const float* interleaved, uint64_t numFrames);
    bool pushAcrossBreaks (const float* interleaved, uint64_t numFrames, double firstSeconds);
    void markBreaksBefore (double seconds);

    const FFmpegFunctions& ff;
    const FFmpegLayout& layout;
    DecoderSession& session;

    uint32_t sampleRate = 0;
    int numChannels = 0;
    std::vector<float> buffer;
    uint64_t framesDecoded = 0;
    std::atomic<uint64_t>* sharedCount = nullptr;
    std::vector<std::pair<double, BreakMark>> scheduledBreaks;   // by time
    double skipBefore = -std::numeric_limits<double>::infinity();
    double followingSeconds = std::numeric_limits<double>::quiet_NaN();   // where the last frame ended
    bool keepAnalyzer = false;

    SwrContext* resampler = nullptr;
    int resamplerFormat = -1, resamplerRate = 0, resamplerChannels = 0;

    JUCE_DECLARE_NON_COPYABLE (AnalyzerFeed)
};
