#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include <ebur128.h>

/** Measures one source by EBU R128 / ITU-R BS.1770 through libebur128.

    Audio arrives either directly through process() (a device's audio thread) or
    through a lock-free single-producer/single-consumer ring: a decoder thread
    calls pushSamples() and the message thread calls drainAndProcess().

    The readings are public atomics with one writer (the thread that runs
    process()); readers load them with relaxed ordering.
*/
class LoudnessAnalyzer
{
public:
    static constexpr double noValue = -70.0;
    static constexpr int stateMode = 127;                     // every libebur128 mode flag
    static constexpr size_t fifoCapacity = 960000;            // samples: 10 s of stereo at 48 kHz
    static constexpr size_t drainCapacity = 96000;            // samples per drainAndProcess
    static constexpr uint32_t slowReadingInterval = 50;       // LRA and true peak every 50th block
    static constexpr int initGraceMs = 10;
    static constexpr int resetGraceMs = 50;
    static constexpr int maxPeakChannels = 8;                 // channels with their own sample peak

    LoudnessAnalyzer();
    ~LoudnessAnalyzer();

    /** (Re)creates the measurement state for a format; false leaves the analyzer idle. */
    bool init (uint32_t sampleRate, uint32_t numChannels);

    /** Measures one block of interleaved frames. Real-time safe. */
    void process (const float* interleaved, uint64_t numFrames);

    /** Clears readings, maxima and ring and starts afresh with the same format. */
    void reset();

    /** Producer side of the ring: copies the whole block or drops it whole (counted in
        getDroppedFrameCount()). Producers that must lose nothing wait for getFreeFrameCount(). */
    void pushSamples (const float* interleaved, uint64_t numFrames);

    /** Whole frames the ring can take now; 0 while the analyzer is idle or switching. */
    uint64_t getFreeFrameCount() const;

    /** Frames refused by pushSamples since construction, for any reason but an idle analyzer. */
    uint64_t getDroppedFrameCount() const noexcept { return droppedFrames.load (std::memory_order_relaxed); }

    /** Consumer side of the ring: measures at most maxFrames frames; returns frames processed. */
    int drainAndProcess (uint64_t maxFrames);

    /** Whole frames waiting in the ring. */
    uint64_t getFifoFrameCount() const;

    uint32_t getNumChannels() const noexcept   { return numChannels.load (std::memory_order_acquire); }
    uint32_t getSampleRate() const noexcept    { return sampleRate.load (std::memory_order_acquire); }
    bool isReady() const noexcept              { return ready.load (std::memory_order_acquire); }

    std::atomic<double> momentaryLufs    { noValue };
    std::atomic<double> shortTermLufs    { noValue };
    std::atomic<double> integratedLufs   { noValue };
    std::atomic<double> loudnessRange    { 0.0 };
    std::atomic<double> truePeakDb       { noValue };
    std::atomic<double> maxMomentaryLufs { noValue };
    std::atomic<double> maxShortTermLufs { noValue };
    std::atomic<double> peakLeftDb       { noValue };
    std::atomic<double> peakRightDb      { noValue };
    // Sample peak of each of the first maxPeakChannels channels in the last processed block;
    // noValue for channels the format does not have. Mono fills channel 0 only.
    std::atomic<double> channelPeakDb[maxPeakChannels] { noValue, noValue, noValue, noValue,
                                                          noValue, noValue, noValue, noValue };

private:
    /** Keeps a caller counted as inside the analyzer for its scope. */
    class CallGuard;
    /** Holds the right to replace the state for its scope. */
    class SwitchTurn;

    void destroyState();
    bool createState (uint32_t rate, uint32_t channels);
    void closeGateAndWait (int graceMs);
    void resetReadings();

    ebur128_state* ebur128State = nullptr;
    std::atomic<uint32_t> numChannels { 0 };
    std::atomic<uint32_t> sampleRate { 0 };
    std::atomic<bool> ready { false };
    uint32_t processCount = 0;

    std::unique_ptr<float[]> sampleFifo;
    std::unique_ptr<float[]> drainBuffer;
    std::atomic<uint64_t> fifoWritePos { 0 };
    std::atomic<uint64_t> fifoReadPos { 0 };
    std::atomic<uint64_t> droppedFrames { 0 };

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
