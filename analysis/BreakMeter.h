#pragma once

#include "LoudnessReadings.h"

#include <juce_core/juce_core.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <limits>

#include <ebur128.h>

/** Where a stream says an ad break starts or ends, handed to the analyzer with the audio it
    applies to. */
struct BreakMark
{
    static constexpr int64_t noDate = std::numeric_limits<int64_t>::min();

    enum class Kind : uint8_t { start, end };

    Kind kind = Kind::start;
    double plannedSeconds = 0.0;   // how long the stream says the break lasts; 0 unknown
    int64_t startDateMs = noDate;  // the wall-clock time the stream gives the start, ms since 1970
};

/** One ad break measured on its own, with the programme it interrupted. */
struct BreakReport
{
    static constexpr double noValue = LoudnessReadings::noValue;

    uint64_t number = 0;           // 1 for a source's first break
    double startSeconds = 0.0;     // audio seconds since the analyzer's format was set
    double durationSeconds = 0.0;
    double integratedLufs = noValue;
    double maxMomentaryLufs = noValue;
    double maxShortTermLufs = noValue;
    double truePeakDbtp = noValue;
    double programmeIntegratedLufs = noValue;
    int64_t startDateMs = BreakMark::noDate;

    /** Break minus programme, when both have an integrated loudness. */
    bool hasDelta() const noexcept  { return integratedLufs > noValue && programmeIntegratedLufs > noValue; }
    double deltaLu() const noexcept { return integratedLufs - programmeIntegratedLufs; }
};

/** Measures the ad breaks of one source and the programme between them, on the thread that
    runs the analyzer's process(); its results are read from any thread.

    A break is measured alone, as if its audio had been cut out: a state of its own for its
    gated integrated loudness and its momentary and short-term maxima (read every 100 ms of the
    break), and the true peak of its frames (the interpolated points within the true-peak
    filter's reach of a mark, about ten frames, count on the side they are computed on). The programme a break is compared with runs from
    the start, a restart or the end of the previous break; before the first break that is the
    analyzer's own measurement, after it a state of this meter's, so a source without breaks
    costs nothing here. Both states are made when a break starts or ends, never on the audio
    thread of a device (devices carry no marks).

    A break ends at its end mark. One whose end is not on its way when it reaches its planned
    duration ends there, and one without a planned duration after longestBreakSeconds: a stream
    that loses its return marker must not leave the source in a break for ever. Reports of
    ended breaks are kept in a small log that readers follow by number.
*/
class BreakMeter
{
public:
    static constexpr double longestBreakSeconds = 600.0;
    static constexpr uint64_t logSize = 16;     // a reader a second behind misses none
    static constexpr int hopMs = 100;           // momentary and short-term maxima are read this often

    BreakMeter() = default;
    ~BreakMeter();

    //==============================================================================
    // The measuring thread

    /** For a format; drops a break or programme in progress, keeps the log and its count. */
    void prepare (uint32_t sampleRate, uint32_t numChannels);

    /** A restart of the measurement: the programme starts again here, a break in progress is
        dropped unreported. */
    void restart();

    /** Frames the next run may take before this meter must act (a break reaching its planned
        or longest duration); endOnItsWay: an end mark is waiting, so the planned duration does
        not close the break. */
    uint64_t framesUntilDue (bool endOnItsWay) const noexcept;

    /** Measures frames the analyzer measured too, all on one side of any mark. */
    void process (const float* interleaved, uint64_t numFrames);

    /** Ends the break where framesUntilDue() reached 0. spanPeak: the true peak since the last mark. */
    void closeOverdue (float spanPeak)    { endBreak (spanPeak); }

    /** A mark reached. A start takes effect with the first frame after it (beginBreak), so a
        start and an end at the same frame (a break a stream signalled entirely in the past)
        measure nothing and report nothing. spanPeak: the true peak since the previous mark,
        start or restart. */
    void apply (const BreakMark& mark, float spanPeak);

    /** Whether a start mark waits for the frames of its break. */
    bool isStartPending() const noexcept   { return startPending; }

    /** Starts the pending break: frames follow. mainIntegrated is the analyzer's own integrated
        loudness, the programme's before the first break. */
    void beginBreak (double mainIntegrated, float spanPeak);

    /** The programme's maximum short-term loudness is the analyzer's, read on its grid. */
    void noteShortTerm (double shortTermLufs) noexcept;

    /** Brings the published programme up to now: its integrated loudness, and its true peak
        including the span so far. */
    void publishProgramme (float spanPeakSoFar);

    //==============================================================================
    // Any thread

    bool isInBreak() const noexcept                { return inBreak.load (std::memory_order_relaxed); }
    uint64_t getBreakCount() const noexcept        { return breaksEnded.load (std::memory_order_acquire); }

    /** A logged break by number (1 ..getBreakCount()); false when it is not, or no longer, in the log. */
    bool readBreak (uint64_t number, BreakReport& out) const noexcept;

    /** The programme since the last break ended; false before any break ended since the start
        or the last restart, when the programme is the analyzer's own measurement. While a break
        runs, the programme it interrupted. */
    struct Programme
    {
        double integratedLufs = LoudnessReadings::noValue;
        double truePeakDbtp = LoudnessReadings::noValue;
        double maxShortTermLufs = LoudnessReadings::noValue;
    };
    bool readProgramme (Programme& out) const noexcept;

private:
    struct LoggedBreak
    {
        std::atomic<uint64_t> number { 0 };   // written last: the entry holds that break
        std::atomic<double> startSeconds { 0.0 }, durationSeconds { 0.0 }, integrated { 0.0 }, maxMomentary { 0.0 },
                            maxShortTerm { 0.0 }, truePeak { 0.0 }, programme { 0.0 };
        std::atomic<int64_t> startDateMs { BreakMark::noDate };
    };

    struct Running
    {
        ebur128_state* state = nullptr;
        uint64_t frames = 0;
        uint64_t plannedFrames = 0;   // 0: none given
        uint64_t framesIntoHop = 0;
        double maxMomentary = LoudnessReadings::noValue;
        double maxShortTerm = LoudnessReadings::noValue;
        double programmeIntegrated = LoudnessReadings::noValue;
        double startSeconds = 0.0;
        int64_t startDateMs = BreakMark::noDate;
    };

    void endBreak (float spanPeak);
    void readHop();
    ebur128_state* makeState (int mode) const;
    static void destroy (ebur128_state*& state) noexcept;
    void log (const BreakReport& report) noexcept;
    void publishProgrammeValues (double integrated, double truePeak, double maxShortTerm) noexcept;

    uint32_t rate = 0, channels = 0;
    uint64_t hopFrames = 1, longestFrames = 0;
    uint64_t framesSeen = 0;          // since prepare(): where a break starts
    Running running;                  // the break in progress, when inBreak
    BreakMark pendingStart;
    bool startPending = false;
    ebur128_state* programmeState = nullptr;   // the programme since the last break, when one ended
    float programmePeak = 0.0f;       // linear, the programme's spans before the current one
    float carriedPeak = 0.0f;         // spans taken at marks that cut nothing, still running
    double programmeMaxShortTerm = LoudnessReadings::noValue;
    bool programmeFrozen = false;     // a break runs: the programme it interrupted stands
    uint64_t shortTermFramesToSkip = 0;   // after a break, while short-term windows still reach into it

    std::atomic<bool> inBreak { false };
    std::atomic<uint64_t> breaksEnded { 0 };
    std::array<LoggedBreak, logSize> logged;

    std::atomic<bool> ownProgramme { false };
    std::atomic<double> programmeIntegratedValue { LoudnessReadings::noValue };
    std::atomic<double> programmeTruePeakValue { LoudnessReadings::noValue };
    std::atomic<double> programmeMaxShortTermValue { LoudnessReadings::noValue };

    JUCE_DECLARE_NON_COPYABLE (BreakMeter)
};
