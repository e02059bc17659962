#pragma once

#include "analysis/LoudnessAnalyzer.h"
#include "sources/SourceLocation.h"
#include "sources/SourceProducer.h"
#include "sources/SourceWatch.h"

#include <cstdint>
#include <functional>
#include <memory>

class MeteringClock;

/** A source's identity for its whole life, whatever its position in the list. */
using SourceId = uint64_t;

/** One measured source: its analyzer, the one producer that feeds it and its supervision.

    Set up again whenever the user gives it a new producer (a new URL, kind or device): that
    brings a fresh analyzer and fresh supervision, and keeps the id. The analyzer outlives its
    producer: a producer is stopped before its analyzer is replaced or destroyed. Message thread.
*/
class LoudnessSource
{
public:
    /** Makes the producer for the analyzer it will feed; null when none can be set up. */
    using MakeProducer = std::function<std::unique_ptr<SourceProducer> (LoudnessAnalyzer&)>;

    /** Time a producer is given to stop when it is replaced. */
    static constexpr int replaceWaitMs = 3000;

    LoudnessSource (SourceId id, MeteringClock& clock);
    ~LoudnessSource();

    SourceId getId() const noexcept                     { return id; }
    SourceType getType() const noexcept                 { return type; }
    /** What its location names: a device, a video page, a manifest, a stream or a media file. */
    SourceKind getKind() const;
    /** A stream's URL, or a device's name, as the user gave it. */
    const juce::String& getLocation() const noexcept    { return location; }

    const LoudnessAnalyzer& getAnalyzer() const noexcept   { return *analyzer; }
    LoudnessAnalyzer& getAnalyzer() noexcept               { return *analyzer; }

    ProducerSnapshot observe() const                    { return producer->observe(); }
    /** How the source is shown: the device's name, "No Device", the URL, "YouTube: resolving..." */
    juce::String getName() const                        { return observe().name; }
    bool isActive() const                               { return observe().active; }

    const SourceHealth& getHealth() const noexcept      { return watch->getHealth(); }
    uint64_t getReconnectCount() const noexcept         { return watch->getReconnectCount(); }

    /** Stops the current producer and starts a new one, made by make, into a fresh analyzer;
        without one, the source is idle under idleName (a failure when idleIsFailure). */
    void setUp (SourceType newType, const juce::String& newLocation, const MakeProducer& make,
                const juce::String& idleName = {}, bool idleIsFailure = false);

    /** Asks the producer to give up without waiting, so that several can stop together. */
    void requestStop() noexcept                         { producer->requestStop(); }

    /** Stops the producer (see SourceProducer::stop); nothing measures the analyzer afterwards. */
    bool stop (int maxWaitMs);

    /** One look of the supervision at clock time nowSeconds. */
    void supervise (double nowSeconds)                  { watch->look (*producer, *analyzer, nowSeconds); }

    /** True once each time the name differs from the one this last returned true for. */
    bool takeNameChange();

private:
    const SourceId id;
    MeteringClock& clock;
    SourceType type = SourceType::Device;
    juce::String location;
    // The producer is destroyed before the analyzer it feeds.
    std::unique_ptr<LoudnessAnalyzer> analyzer = std::make_unique<LoudnessAnalyzer>();
    std::unique_ptr<SourceProducer> producer;
    std::unique_ptr<SourceWatch> watch = std::make_unique<SourceWatch>();
    juce::String toldName;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (LoudnessSource)
};
