// The monitor in this process, its message loop on the test's thread: resets and scrapes from
// several HTTP clients at once, and the monitor destroyed while resets are still arriving.

#include "app/monitor/HeadlessMonitor.h"
#include "tests/support/HttpClient.h"
#include "tests/support/MediaMaker.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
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
    options.logFile = (dir / "log.jsonl").getFullPathName();
    options.sources.assign (2, CommandLine::parseSource (media.getFullPathName()));

    auto monitor = std::make_unique<HeadlessMonitor> (options);
    ASSERT_TRUE (monitor->start()) << monitor->getError();
    const auto port = monitor->getHttpPort();

    std::atomic<bool> stop { false }, paused { false };
    std::atomic<int> done { 0 }, refused { 0 }, unexpected { 0 };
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
                const auto answer = httpPost (port, path, 3000);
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

    paused = false;
    std::this_thread::sleep_for (std::chrono::milliseconds (100));

    // Destroyed with resets in flight and nobody running the loop: waiting resets give up.
    const auto before = juce::Time::getMillisecondCounterHiRes();
    monitor.reset();
    EXPECT_LT (juce::Time::getMillisecondCounterHiRes() - before, 3000.0);

    stop = true;
    for (auto& client : clients)
        client.join();

    EXPECT_EQ (unexpected.load(), 0);

    // Resets posted but never run must not touch the monitor that is gone.
    juce::MessageManager::getInstance()->runDispatchLoopUntil (200);
}
