#include "LoudnessSource.h"

#include "sources/IdleProducer.h"
#include "sources/MeteringClock.h"

LoudnessSource::LoudnessSource (SourceId sourceId, MeteringClock& meteringClock)
    : id (sourceId), clock (meteringClock), producer (std::make_unique<IdleProducer> (juce::String(), false))
{
}

LoudnessSource::~LoudnessSource()
{
    (void) stop (replaceWaitMs);
}

void LoudnessSource::setUp (SourceType newType, const juce::String& newLocation, const MakeProducer& make,
                            const juce::String& idleName, bool idleIsFailure)
{
    (void) stop (replaceWaitMs);
    // The old producer goes before the analyzer it fed.
    producer.reset();

    type = newType;
    location = newLocation;
    analyzer = std::make_unique<LoudnessAnalyzer>();
    watch = std::make_unique<SourceWatch>();

    producer = make != nullptr ? make (*analyzer) : nullptr;
    if (producer == nullptr)
        producer = std::make_unique<IdleProducer> (idleName, idleIsFailure);

    // A new producer's names, before and as it starts, count as told: whoever set it up shows
    // them already, and a page tells of its start.
    toldName = getName();
    producer->start ({});
    toldName = getName();
}

SourceKind LoudnessSource::getKind() const
{
    return type == SourceType::Device ? SourceKind::Device : SourceLocation::classify (location);
}

bool LoudnessSource::stop (int maxWaitMs)
{
    // Before the analyzer can be replaced or destroyed (a decoding producer registered it).
    clock.remove (*analyzer);
    return producer->stop (maxWaitMs);
}

bool LoudnessSource::takeNameChange()
{
    auto name = getName();
    if (name == toldName)
        return false;

    toldName = std::move (name);
    return true;
}
