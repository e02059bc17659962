#pragma once

#include "tests/support/MediaMaker.h"

#include <juce_core/juce_core.h>

/** The four health cases, side by side as SOURCE arguments for one instance of the app
    (headless or windowed), each on a server or file of its own so that one misbehaves alone:
      1 "Stalls":  a live HLS stream whose server stops sending (stalled),
      2 "Silence": a recording of digital silence (silent),
      3 "Returns": a live HLS stream whose server goes away for 10 s and comes back
                   (reconnecting, then live again in the same measurement, one reconnect),
      4 "Ends":    a 6 s recording (ended, no reconnect).
    Use it from one thread. */
class HealthCases
{
public:
    static constexpr int awaySeconds = 10;
    static constexpr double level = -23.0;      // dBFS per channel of every tone: its LUFS

    HealthCases();
    ~HealthCases();

    /** False when a server, a stream or a file could not be made. */
    bool isReady() const noexcept                  { return ready; }

    /** "--name NAME SOURCE" for the four, in order. */
    juce::StringArray getArguments();

    const juce::StringArray& getNames() const noexcept { return names; }

    /** The first server holds every request, the third drops them all; from now on for awaySeconds. */
    void startMisbehaving();

    /** Waits out the away time, then the third server serves again. */
    void bringBackTheReturningServer();

    double secondsSinceMisbehaving() const;

private:
    halvarin::test::TempDir dir { "health_cases" };
    halvarin::test::LocalHttpServer stallingServer { dir.getFile() }, returningServer { dir.getFile() };
    halvarin::test::LiveHls stalling { stallingServer, level };
    halvarin::test::LiveHls returning { returningServer, level };
    juce::File silence, shortProgramme;
    const juce::StringArray names { "Stalls", "Silence", "Returns", "Ends" };
    double misbehavingSince = 0.0;
    bool ready = false;

    JUCE_DECLARE_NON_COPYABLE (HealthCases)
};
