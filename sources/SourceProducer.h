#pragma once

#include "sources/SourceHealth.h"
#include "streaming/DecoderStart.h"
#include "streaming/StreamFacts.h"

#include <juce_core/juce_core.h>

#include <cstdint>

/** A producer as seen from outside at one moment: everything the registry, the supervisor and
    the window need, copied out, so none of them reaches into the producer. */
struct ProducerSnapshot
{
    ProducerPhase phase = ProducerPhase::Idle;
    bool active = false;              // set up and working: a device open, a decoder started
    juce::String name;                // how the source is shown: a device's name, a URL, "YouTube: resolving..."
    juce::String statusText;          // the producer's own progress or failure ("Open failed (err=-5)")
    uint64_t framesDelivered = 0;     // handed to the analyzer over the producer's life: only grows
    double sampleRate = 0.0;          // of the audio delivered; 0 while unknown
    int numChannels = 0;              // 0 while unknown
    StreamRun run;                    // what the current run found out about its stream
    bool addressExpires = false;      // its media address can expire: a recorded run cut short is renewed
    bool resolving = false;           // finding its media address (a video page before it decodes)
    bool network = false;             // reached over the network: a failed open is tried again
};

/** What feeds one source's analyzer: a device, a decoder, a video page; one class per kind.

    Every call is on the message thread. The analyzer it was made for outlives it, and once
    stop() has returned nothing of the producer touches that analyzer again.
*/
class SourceProducer
{
public:
    virtual ~SourceProducer() = default;

    /** Starts producing; called again after a failure, it starts a new run into the same
        analyzer, measuring on as start says (a reconnect or a renewal). */
    virtual void start (DecoderStart start) = 0;

    /** Asks every thread of the producer to give up, without waiting. */
    virtual void requestStop() noexcept = 0;

    /** Stops, waiting at most maxWaitMs for its threads; a thread still blocked then is left
        to end on its own, never touching the analyzer again. True when everything ended. */
    virtual bool stop (int maxWaitMs) = 0;

    virtual ProducerSnapshot observe() const = 0;
};
