// The monitor in this process, its message loop on the test's thread: resets and scrapes from
// several HTTP clients at once, and the monitor destroyed while resets are still arriving.

#include "app/monitor/HeadlessMonitor.h"
#include "tests/support/HttpClient.h"
#include "tests/support/MediaMaker.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cmath>
#include <thread>
#include <vector>

using namespace halvarin::test;

TEST (HeadlessMonitorConcurrency, ResetsFromManyClientsAndAShutdownWhileTheyArrive)
{
    TempDir dir { "headless_concurrency" };
    const auto media = dir / "tone.wav";
    ASSERT_TRUE (makeToneMedia (media, -23.0, 30, { "-c:a", "pcm_s16le" }));

    CommandLine::Options options;
    options.headless = true;
    options.listen = CommandLine::ListenAddress { "127.0.0.1", 0 };   // any free port
    options.enableReset = true;
    options.logFile = (dir / "log.jsonl").getFullPathName();
    options.sources.assign (2, CommandLine::parseSource (media.getFullPathName()));

    auto monitor = std::make_unique<HeadlessMonitor> (options);
    ASSERT_TRUE (monitor->start()) << monitor->getError();
    const auto port = monitor->getHttpPort();

    std::atomic<bool> stop { false }, paused { false };
    std::atomic<int> done { 0 }, refused { 0 }, unexpected { 0 };
    std::atomic<int> resetsAsked { 0 }, resetsAnswered { 0 };
    std::vector<std::thread> clients;
    for (int c = 0; c < 4; ++c)
    {
        clients.emplace_back ([&, c]
        {
            for (int i = 0; ! stop.load(); ++i)
            {
                if (paused.load())
                {
                    std::this_thread::sleep_for (std::chrono::milliseconds (5));
                    continue;
                }

                const auto path = (c + i) % 3 == 0 ? juce::String ("/reset") : "/reset?source=" + juce::String (1 + (i % 2));
                ++resetsAsked;
                const auto answer = httpPost (port, path, 3000);
                ++resetsAnswered;
                if (answer.status == 0)         continue;    // the server went away
                else if (answer.status == 200)  ++done;
                else if (answer.status == 503)  ++refused;
                else                            ++unexpected;
                (void) httpGet (port, "/metrics", 3000);
            }
        });
    }

    // The resets are carried out by this thread's message loop. JUCE's loop only returns once
    // its queue is empty, so the clients pause after a while to let it.
    std::thread pauser ([&] { std::this_thread::sleep_for (std::chrono::milliseconds (1500)); paused = true; });
    juce::MessageManager::getInstance()->runDispatchLoopUntil (1500);
    pauser.join();
    juce::MessageManager::getInstance()->runDispatchLoopUntil (300);
    EXPECT_GT (done.load(), 0);

    // Nobody runs the loop now, so every client is soon waiting on a reset of its own.
    EXPECT_EQ (resetsAsked.load(), resetsAnswered.load());
    const auto refusedBefore = refused.load();
    paused = false;
    ASSERT_TRUE (waitUntil ([&] { return resetsAsked.load() - resetsAnswered.load() == (int) clients.size(); }, 10000))
        << resetsAsked.load() - resetsAnswered.load() << " resets in flight";

    // Destroyed with resets in flight and nobody running the loop: waiting resets give up, each
    // ended with the monitor rather than left to the client's own time-out (3 s).
    const auto before = juce::Time::getMillisecondCounterHiRes();
    monitor.reset();
    const auto destroyedMs = juce::Time::getMillisecondCounterHiRes() - before;
    EXPECT_LT (destroyedMs, 3000.0);

    stop = true;
    for (auto& client : clients)
        client.join();
    const auto endedMs = juce::Time::getMillisecondCounterHiRes() - before;
    std::printf ("destroyed in %.0f ms, every reset in flight ended by %.0f ms\n", destroyedMs, endedMs);
    EXPECT_LT (endedMs, 2500.0);

    // Only a monitor that is going may turn a reset away.
    EXPECT_EQ (refusedBefore, 0);
    EXPECT_EQ (unexpected.load(), 0);

    // Resets posted but never run must not touch the monitor that is gone.
    juce::MessageManager::getInstance()->runDispatchLoopUntil (200);
}
