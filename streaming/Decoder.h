#pragma once

#include "DecoderStart.h"
#include "DecoderWorker.h"
#include "StreamFacts.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class LoudnessAnalyzer;

namespace FFmpegLoader { class Libraries; }

/** Progress of a decoder. */
enum class DecoderState : int32_t
{
    Idle = 0,
    Connecting = 1,
    Decoding = 2,
    Error = 3,
    Stopped = 4
};

/** What every decoder shares: one worker thread at a time decoding into one LoudnessAnalyzer,
    the progress it publishes, and how a run is started and stopped. The kinds differ in what a
    run does and how its status reads.

    A run's worker never outlives its analyzer's loan: a stop takes the analyzer back, and a
    worker still inside a blocking call is handed off to end on its own, reporting nothing more.
*/
class Decoder
{
public:
    virtual ~Decoder();

    /** Not owned; set before openAsync. The analyzer must outlive the decoder's stop (or
        destruction), not its worker: a stop takes the analyzer back from the worker. */
    void setAnalyzer (LoudnessAnalyzer* analyzerToFeed) noexcept   { analyzer = analyzerToFeed; }

    /** Stops a running run, then starts one on url. Message thread. */
    void openAsync (const std::string& url, DecoderStart start = {});

    /** Asks the worker to stop without waiting. Any thread. */
    void requestStop() noexcept;

    /** Stops the worker: signals it, takes the analyzer back and waits up to maxWaitMs. A worker
        still inside a blocking call after that is left to end on its own; it never touches the
        analyzer again. True when the worker has ended. Message thread. */
    bool stopDecoding (int maxWaitMs);
    bool stopDecoding()                           { return stopDecoding (defaultStopWaitMs); }

    uint32_t getSampleRate() const noexcept       { return report->sampleRate.load (std::memory_order_acquire); }
    int32_t getNumChannels() const noexcept       { return report->numChannels.load (std::memory_order_acquire); }
    DecoderState getState() const noexcept        { return (DecoderState) report->state.load (std::memory_order_acquire); }

    /** True while the current worker has not ended. Message thread. */
    bool isThreadRunning() const                  { return worker.isRunning(); }

    /** Frames handed to the analyzer over every run (monotonic), and what the current run found
        out about its stream. Any thread. */
    const StreamFacts& getFacts() const noexcept  { return report->facts; }

    /** The same facts, for a reader that may outlast the decoder. */
    std::shared_ptr<const StreamFacts> shareFacts() const   { return { report, &report->facts }; }

    /** The status text ("Connecting...", "Decoding...", "Open failed (err=-5)", ...). Any thread:
        it is rebuilt from the one word the worker publishes. */
    juce::String getStatusText() const            { return describeStatus (report->statusWord.load (std::memory_order_acquire)); }

    /** Whether the FFmpeg libraries are (or can now be) loaded. */
    static bool isFFmpegAvailable();

    /** The progress a worker publishes for its decoder. */
    struct Report
    {
        std::atomic<int32_t> state { (int32_t) DecoderState::Idle };
        std::atomic<uint64_t> statusWord { 0 };   // each kind's own encoding; 0 is idle
        std::atomic<uint32_t> sampleRate { 0 };
        std::atomic<int32_t> numChannels { 0 };
        StreamFacts facts;
    };

protected:
    Decoder (FFmpegLoader::Libraries& librariesToUse, int stopWaitMs) noexcept
        : libraries (librariesToUse), defaultStopWaitMs (stopWaitMs) {}

    /** One run's body, owning what it needs, for the worker thread. */
    virtual std::function<void()> makeRun (const std::string& url, DecoderStart start,
                                           std::shared_ptr<DecoderSession> session,
                                           std::shared_ptr<Report> runReport) = 0;
    virtual const char* getThreadName() const noexcept = 0;
    virtual juce::String describeStatus (uint64_t word) const = 0;
    virtual uint64_t getConnectingStatus() const noexcept = 0;
    /** The status a run that was still in progress when its worker stopped ends with; the word
        itself when the run had ended. */
    virtual uint64_t getStatusAfterStop (uint64_t word) const noexcept = 0;

    /** What the runs publish, for work a kind does on the calling thread. */
    const std::shared_ptr<Report>& getReport() const noexcept   { return report; }

    FFmpegLoader::Libraries& libraries;

private:
    const int defaultStopWaitMs;
    LoudnessAnalyzer* analyzer = nullptr;
    const std::shared_ptr<Report> report { std::make_shared<Report>() };
    DecoderWorker worker;

    JUCE_DECLARE_NON_COPYABLE (Decoder)
};
