#include "HealthCases.h"

using namespace halvarin::test;

HealthCases::HealthCases()
    : silence (dir / "silence.wav"), shortProgramme (dir / "short.m4a")
{
    ready = stallingServer.isRunning() && returningServer.isRunning() && stalling.isReady() && returning.isReady()
         && makeMedia (silence, tone (120.0, 2, "0"))
         && makeMedia (shortProgramme, tone (6.0), { "-c:a", "aac" });
}

HealthCases::~HealthCases()
{
    // Held connections are let go, so the app's readers are not left waiting on them.
    stallingServer.setMode (LocalHttpServer::Mode::drop);
}

juce::StringArray HealthCases::getArguments()
{
    return { "--name", names[0], stalling.url ("s"),
             "--name", names[1], silence.getFullPathName(),
             "--name", names[2], returning.url ("r"),
             "--name", names[3], shortProgramme.getFullPathName() };
}

void HealthCases::startMisbehaving()
{
    stallingServer.setMode (LocalHttpServer::Mode::hold);
    returningServer.setMode (LocalHttpServer::Mode::drop);
    misbehavingSince = juce::Time::getMillisecondCounterHiRes();
}

void HealthCases::bringBackTheReturningServer()
{
    waitUntil ([this] { return secondsSinceMisbehaving() >= awaySeconds; }, (awaySeconds + 2) * 1000, 50);
    returningServer.setMode (LocalHttpServer::Mode::serve);
}

double HealthCases::secondsSinceMisbehaving() const
{
    return (juce::Time::getMillisecondCounterHiRes() - misbehavingSince) / 1000.0;
}
