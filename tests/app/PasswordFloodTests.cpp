// Wrong passwords by the hundred against a dear bcrypt hash: the checks stay bounded, the event
// loop free, and the scraper that knows its password is answered all along.

#include "WebFixtures.h"
#include "app/monitor/MetricsHttpServer.h"
#include "app/monitor/WebConfig.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace halvarin::test;

TEST (PasswordFlood, TheScraperIsAnsweredWhileWrongPasswordsPourIn)
{
    TempDir dir { "password_flood" };
    const auto file = dir / "web.yml";
    ASSERT_TRUE (file.replaceWithText (juce::String ("basic_auth_users:\n  scraper: ") + Hashes::scrapeSecretCost10 + "\n"));
    auto loaded = WebConfig::load (file);
    ASSERT_NE (loaded.config, nullptr) << loaded.error;

    MetricsHttpServer::Limits limits;
    // Forgotten quickly, so that the scraper's password is checked again in the middle of the flood.
    limits.passwordRememberMs = 300;
    limits.maxQueuedPasswordChecks = 4;   // fewer than the guessers, who would otherwise all wait their turn
    MetricsHttpServer server ([] (std::optional<int>) { return MetricsHttpServer::ResetOutcome::Done; }, limits);
    server.setWebConfig (std::move (loaded.config));
    ASSERT_TRUE (server.start ("127.0.0.1", 0)) << server.getLastError();
    server.publish ("halvarin_up 1\n");
    const auto port = server.getPort();

    const auto right = basicAuth ("scraper", "scrape-secret");
    ASSERT_EQ (rawRequest (port, "GET", "/metrics", right).status, 200);

    std::atomic<bool> flooding { true };
    std::atomic<int> refused { 0 }, busy { 0 }, other { 0 };
    std::vector<std::thread> flooders;
    for (int t = 0; t < 12; ++t)
        flooders.emplace_back ([&, t]
        {
            for (int i = 0; flooding.load(); ++i)
            {
                const auto user = (i + t) % 3 == 0 ? "nobody" : "scraper";
                const auto status = rawRequest (port, "GET", "/metrics", basicAuth (user, "guess-" + juce::String (i))).status;
                (status == 401 ? refused : status == 503 ? busy : other).fetch_add (1);
            }
        });

    // Each scrape past the time a passed password is remembered: checked again, among the guesses.
    juce::Thread::sleep (300);
    double slowestMs = 0;
    for (int scrape = 0; scrape < 8; ++scrape)
    {
        juce::Thread::sleep (limits.passwordRememberMs + 100);
        const auto started = juce::Time::getMillisecondCounterHiRes();
        const auto answer = rawRequest (port, "GET", "/metrics", right, std::nullopt, 10000);
        slowestMs = std::max (slowestMs, juce::Time::getMillisecondCounterHiRes() - started);
        EXPECT_EQ (answer.status, 200) << "scrape " << scrape << ": " << answer.head;
        EXPECT_EQ (answer.body, "halvarin_up 1\n");
        // The endpoint's loop never waits for bcrypt: a path without a password answers at once.
        EXPECT_EQ (rawRequest (port, "GET", "/healthz", {}, std::nullopt, 2000).status, 401);
    }

    flooding = false;
    for (auto& t : flooders)
        t.join();

    RecordProperty ("slowestScrapeMs", juce::String (slowestMs, 1).toStdString());
    std::printf ("slowest scrape %.1f ms; guesses: %d refused, %d busy\n", slowestMs, refused.load(), busy.load());
    EXPECT_LT (slowestMs, 3000.0);
    EXPECT_EQ (other.load(), 0);
    // Far more guesses than two threads can check: the rest were turned away, not queued.
    EXPECT_GT (busy.load(), 0);
    EXPECT_GT (refused.load(), 0);
}
