#pragma once

#include "BreakMeter.h"
#include "GatedLoudness.h"
#include "LoudnessRange.h"
#include "ReadingTable.h"
#include "RingStorage.h"
#include "Silence.h"
#include "TruePeakMeter.h"

#include <juce_core/juce_core.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>

#include <ebur128.h>

/** Measures one source by EBU R128 / ITU-R BS.1770: loudness through libebur128, true peak
    through a TruePeakMeter of its own (libebur128's oversampling cost four times the rest).

    Audio arrives either directly through process() (a device's audio thread) or
    through a lock-free single-producer/single-consumer ring: a decoder thread
    calls pushSamples() and the source registry's MeteringClock thread calls
    drainAndProcess().

    The readings have one writer (the thread that runs process()); any thread reads them
    as one set through getReadings().

    Loudness is read on a grid of audio time counted from init()/reset(), whatever the block
    sizes: momentary, short-term and their maxima every readingStepMs (10 ms; 20, 25 or 50 ms
    at rates that are not a multiple of 100 Hz, 100 ms at the few whose 100 ms is no whole
    number of milliseconds' frames, such as 11025 Hz), integrated every 100 ms (when a gating
    block completes), loudness range and true peak every slowReadingMs. Momentary and
    short-term are the mean of the step energies libebur128 reports for the last 400 ms and 3 s,
    the same values its own queries give at that point, at a fraction of their cost; integrated
    is gated from the momentary windows at each 100 ms hop, its gating blocks, in the histogram
    libebur128's histogram mode keeps, so it reads what that mode reads. flush() brings the
    readings up to a point between two steps, short-term to the step before it.

    Channels are weighted as ChannelLayout names them for the count, in FFmpeg's orders.
*/
class LoudnessAnalyzer
{
public:
    static constexpr double noValue = LoudnessReadings::noValue;
    // On the reading grid libebur128 weights the audio and keeps a momentary window, and the
    // rest comes from the grid's steps: short-term from their sums, integrated from their gating
    // blocks in the histogram libebur128's own histogram mode keeps (its gating block sums cost
    // a quarter of the analysis), the loudness range from their short-term values, ten a second
    // as Tech 3342 asks, where a short-term state would hold three seconds of audio as doubles
    // for every source. At the few rates off the grid libebur128 measures all of them itself
    // (stateMode). Peaks are measured here.
    static constexpr int stateMode = EBUR128_MODE_LRA | EBUR128_MODE_I | EBUR128_MODE_HISTOGRAM;
    static constexpr int gridStateMode = EBUR128_MODE_M;
    static constexpr int ringSeconds = 10;                    // at any rate and channel count
    static constexpr int ringMarginMs = 50;                   // beyond a backlog limit
    static constexpr size_t drainCapacity = 96000;            // samples per drainAndProcess
    static constexpr int readingStepMs = 10;                  // momentary and short-term, at most rates
    static constexpr int slowReadingMs = 500;                 // loudness range and true peak
    static constexpr int initGraceMs = 10;
    static constexpr int resetGraceMs = 50;
    static constexpr int maxPeakChannels = ChannelLayout::maxChannels;   // channels with their own sample peak
    static constexpr size_t maxPendingMarks = 32;

    using Readings = LoudnessReadings;

    LoudnessAnalyzer();
    ~LoudnessAnalyzer();

    /** (Re)creates the measurement state for a format; false leaves the analyzer idle. */
    bool init (uint32_t sampleRate, uint32_t numChannels);

    /** Measures one block of interleaved frames. Real-time safe. */
    void process (const float* interleaved, uint64_t numFrames);

    /** Brings every reading up to the last frame processed, for a programme that ends between
        two points of the reading grid; costs one full set of libebur128 queries when there is
        something to bring up, nothing otherwise. Call it on the thread that runs process() when
        no block follows; drainAndProcess() does when it finds the ring empty. */
    void flush();

    /** Restarts the measurement with the same format: readings, maxima and gating history start
        afresh, and the audio waiting in the ring stays, to be measured as the new start. */
    void reset();

    /** reset() for several distinct analyzers under one grace period instead of one each, so
        that a RESET of many sources does not hold the calling thread for each in turn. */
    static void resetTogether (std::span<LoudnessAnalyzer* const> analyzers);

    /** Producer side of the ring: copies the whole block or drops it whole (counted in
        getDroppedFrameCount()). Producers that must lose nothing wait for getFreeFrameCount(). */
    void pushSamples (const float* interleaved, uint64_t numFrames);

    /** Producer side: the audio pushed next does not follow on from what was pushed before (a
        reconnect measuring on). From there true peak is counted as from a start, so the jump
        between the two is not read as a peak; the other readings go on. Only the latest mark
        not yet reached by the consumer is kept. */
    void markDiscontinuity();

    /** Producer side: an ad break starts or ends where the audio pushed next begins, to the
        frame. Marks wait in a queue of maxPendingMarks; one beyond it is dropped. */
    void markBreak (const BreakMark& mark);

    /** The breaks measured and the programme between them; any thread reads them. */
    const BreakMeter& getBreaks() const noexcept   { return breakMeter; }

    /** Whole frames the ring can take now, within the backlog limit; 0 while the analyzer is
        idle or switching. */
    uint64_t getFreeFrameCount() const;

    /** How much audio a producer that waits for room keeps in the ring: getFreeFrameCount()
        counts room up to this much waiting, and the ring is made to hold that and ringMarginMs
        more (by init(), or by fitRingToBacklog()). Zero (the default) asks for a ring of
        ringSeconds. pushSamples() takes whatever fits either way. Any thread. */
    void setBacklogLimit (std::chrono::milliseconds limit) noexcept;

    /** Producer side, between pushes (never on an audio thread): makes the ring the size the
        backlog limit asks, the audio waiting moved into it, as init() makes its switch; keeps
        it if what waits would not fit. Cheap when the size is right. Done by the pushing
        thread, so no push is ever sized by room in a ring that changed under it. */
    void fitRingToBacklog();

    /** Whole frames the ring holds when full; 0 before init(). */
    uint64_t getRingFrameCapacity() const noexcept;

    /** Frames refused by pushSamples since construction, for any reason but an idle analyzer. */
    uint64_t getDroppedFrameCount() const noexcept { return droppedFrames.load (std::memory_order_relaxed); }

    /** Frames measured since the last init() or reset(); written only by process(). Any thread. */
    uint64_t getMeasuredFrameCount() const noexcept { return measuredFrames.load (std::memory_order_relaxed); }

    /** Frames measured since a sample of any channel last rose above Silence::thresholdDbfs:
        every frame since init() or reset() when none did. Written only by process(). Any thread. */
    uint64_t getQuietFrameCount() const noexcept   { return quietFrames.load (std::memory_order_relaxed); }

    /** The true-peak limit whose excursions getTruePeakOverCount() counts, in dBTP; an infinite
        one (the default) counts none. Any thread; taken from the next slow reading on. */
    void setTruePeakLimit (double dbtp) noexcept;

    /** Excursions of the true peak above the limit since construction: a run of slow readings
        (slowReadingMs each) whose true peak is above it counts once. Not cleared by reset(), as
        a counter must only grow; the run in progress ends there. Any thread. */
    uint64_t getTruePeakOverCount() const noexcept { return truePeakOvers.load (std::memory_order_relaxed); }

    /** Consumer side of the ring: measures at most maxFrames frames; returns frames processed. */
    int drainAndProcess (uint64_t maxFrames);

    /** Whole frames waiting in the ring. */
    uint64_t getFifoFrameCount() const;

    uint32_t getNumChannels() const noexcept   { return numChannels.load (std::memory_order_acquire); }
    uint32_t getSampleRate() const noexcept    { return sampleRate.load (std::memory_order_acquire); }
    bool isReady() const noexcept              { return ready.load (std::memory_order_acquire); }

    /** Every published reading, each loaded whole (relaxed); any thread. The set may straddle
        a block the measuring thread is publishing: each value is one it published. */
    Readings getReadings() const noexcept;

    /** Stores a whole set of readings, each relaxed. Only for the thread that runs process()
        (and reset, with the gate closed), or a test standing in for it. */
    void publishReadings (const Readings& readings) noexcept;

private:
    /** Keeps a caller counted as inside the analyzer for its scope. */
    class CallGuard;
    /** Holds the right to replace the state for its scope. */
    class SwitchTurn;

    void destroyState();
    enum class Ring { empty, keep };
    bool createState (uint32_t rate, uint32_t channels, Ring contents);
    void closeGateAndWait (int graceMs);
    void resetReadings();
    void startGrid (uint32_t rate);
    void publishSamplePeaks (uint32_t channels);
    void countQuietFrames (const float* interleaved, uint64_t numFrames, uint32_t channels);
    void measureBlock (const float* interleaved, uint64_t numFrames);   // inside a call already let in
    void processAcrossMarks (const float* interleaved, uint64_t numFrames);
    uint64_t ringSamplesFor (uint32_t rate, uint32_t channels) const noexcept;
    void resizeRing (uint64_t samples);
    bool endMarkWaiting (uint64_t written) const noexcept;
    void readAtStep();
    void readStepLoudness();
    void readSlowReadings();
    double measure (int (*query) (ebur128_state*, double*), std::atomic<double>& reading);
    void raiseMaxima (double momentary, double shortTerm);

    /** Where one reading is published: its row in the reading table (ReadingTable::indexOf, so a
        reading without a row does not build). */
    template <size_t index>
    std::atomic<double>& published() noexcept       { return readingValues[index]; }

    // Where process() stands on the reading grid; touched only by the thread that runs process()
    // and, with the gate closed, by init and reset.
    struct ReadingGrid
    {
        static constexpr size_t maxSteps = 3000 / readingStepMs;   // a short-term window of steps

        unsigned long stepMs = 0;          // 0: the rate fits no step; query libebur128 directly
        uint64_t stepFrames = 1;
        uint64_t framesIntoStep = 0;
        uint64_t stepCount = 0;
        uint64_t stepsPerGatingBlock = 1;  // libebur128 completes a gating block every 100 ms
        uint64_t stepsPerSlowReading = 1;
        size_t momentarySteps = 0, shortTermSteps = 0;
        double stepEnergies[maxSteps] {};  // the last steps' mean weighted energy, a ring
        size_t newestStep = 0;
        bool behind = false;               // frames processed since every reading was taken

        // The true-peak interpolator starts from zeros (and after a discontinuity from audio
        // that does not lead to what follows), so its first outputs ring as after a step that the
        // audio never had: the frames it takes to fill are read by their sample peak only.
        uint64_t primingFramesLeft = 0;
        bool overLimit = false;            // the last slow reading's true peak was above the limit
    };

    ebur128_state* ebur128State = nullptr;
    TruePeakMeter truePeakMeter;
    std::atomic<uint32_t> numChannels { 0 };
    std::atomic<uint32_t> sampleRate { 0 };
    std::atomic<bool> ready { false };
    ReadingGrid grid;
    LoudnessRange range;       // on the grid; the thread that runs process()
    GatedLoudness integrated;  // on the grid; the thread that runs process()

    // Written only by the thread that runs process() (and by init and reset with the gate
    // closed); relaxed, as each value stands alone.
    std::array<std::atomic<double>, ReadingTable::size> readingValues;   // in the table's order
    std::array<std::atomic<double>, maxPeakChannels> channelPeakValues;

    // The ring, in samples, measured in place. Sized by the backlog limit, as a ring cycles
    // through all of its pages and holds them; changed only with the gate closed.
    RingStorage ring;
    std::atomic<uint64_t> ringSize { 0 };
    std::atomic<uint64_t> fifoWritePos { 0 };
    std::atomic<uint64_t> fifoReadPos { 0 };
    std::atomic<int64_t> backlogLimitMs { 0 };
    std::atomic<uint64_t> droppedFrames { 0 };
    // Frames through the ring since it was last emptied: pushed (producer), drained (consumer),
    // and where the audio pushed after a discontinuity starts.
    static constexpr uint64_t noDiscontinuity = UINT64_MAX;
    std::atomic<uint64_t> framesPushed { 0 };
    uint64_t framesDrained = 0;
    std::atomic<uint64_t> discontinuityAt { noDiscontinuity };
    std::atomic<uint64_t> measuredFrames { 0 };

    // Break marks, a single-producer/single-consumer queue: an entry is the producer's until
    // marksWritten passes it, then the consumer's until marksRead does.
    struct PendingMark
    {
        uint64_t position = 0;    // in frames pushed
        BreakMark mark;
    };
    std::array<PendingMark, maxPendingMarks> pendingMarks {};
    std::atomic<uint64_t> marksWritten { 0 };
    std::atomic<uint64_t> marksRead { 0 };
    BreakMeter breakMeter;     // the thread that runs process() (init and reset with the gate closed)

    std::atomic<double> truePeakLimit { std::numeric_limits<double>::infinity() };   // linear
    std::atomic<uint64_t> truePeakOvers { 0 };
    std::atomic<uint64_t> quietFrames { 0 };

    // Calls in progress; init, reset and the destructor wait for zero after closing
    // the gate, so no call is inside while the state or the ring is replaced.
    mutable std::atomic<int> callsInProgress { 0 };
    // Serialises the writers of the state (a device thread's init against the
    // message thread's reset) in arrival order, so a thread that switches again and
    // again cannot starve the other; never touched by the audio or decoder roads.
    std::atomic<uint32_t> nextSwitchTicket { 0 };
    std::atomic<uint32_t> switchTicketServed { 0 };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (LoudnessAnalyzer)
};
