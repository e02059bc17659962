#include "app/monitor/MetricsHttpServer.h"
#include "tests/support/HttpClient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <thread>
#include <vector>

using namespace halvarin::test;

namespace
{
    /** A server on a free loopback port whose reset handler knows sources 1 to 3. */
    struct RunningServer
    {
        RunningServer()
            : server ([this] (std::optional<int> source)
              {
                  const std::scoped_lock lock (callsLock);
                  resets.push_back (source.value_or (0));
                  return source.value_or (1) <= 3 ? MetricsHttpServer::ResetOutcome::Done
                                                  : MetricsHttpServer::ResetOutcome::UnknownSource;
              })
        {
            server.setResetEnabled (true);
            started = server.start ("127.0.0.1", 0);
        }

        std::vector<int> takeResets()
        {
            const std::scoped_lock lock (callsLock);
            return std::exchange (resets, {});
        }

        std::mutex callsLock;
        std::vector<int> resets;   // 0: every source
        MetricsHttpServer server;
        bool started = false;
    };
}

TEST (MetricsHttpServer, ServesMetricsHealthAndResets)
{
    RunningServer running;
    ASSERT_TRUE (running.started) << running.server.getLastError();
    const auto port = running.server.getPort();
    ASSERT_GT (port, 0);

    const auto empty = httpGet (port, "/metrics");
    EXPECT_EQ (empty.status, 200);
    EXPECT_EQ (empty.body, "");

    running.server.publish ("# TYPE halvarin_source_up gauge\nhalvarin_source_up{source=\"1\",name=\"a\"} 1\n");
    const auto metrics = httpGet (port, "/metrics");
    EXPECT_EQ (metrics.status, 200);
    EXPECT_EQ (metrics.contentType, "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_EQ (metrics.body, "# TYPE halvarin_source_up gauge\nhalvarin_source_up{source=\"1\",name=\"a\"} 1\n");

    const auto health = httpGet (port, "/healthz");
    EXPECT_EQ (health.status, 200);
    EXPECT_EQ (health.body, "ok\n");
    EXPECT_EQ (httpGet (port, "/nothing-here").status, 404);

    struct Case { const char* request; int status; std::vector<int> resets; };
    const Case cases[] {
        { "/reset",                   200, { 0 } },
        { "/reset?source=2",          200, { 2 } },
        { "/reset?source=3",          200, { 3 } },
        { "/reset?source=4",          404, { 4 } },
        { "/reset?source=0",          400, {} },
        { "/reset?source=-1",         400, {} },
        { "/reset?source=abc",        400, {} },
        { "/reset?source=1.5",        400, {} },
        { "/reset?source=",           400, {} },
        { "/reset?source=99999999999", 400, {} },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.request);
        EXPECT_EQ (httpPost (port, c.request).status, c.status);
        EXPECT_EQ (running.takeResets(), c.resets);
    }

    EXPECT_NE (httpGet (port, "/reset").status, 200);
    EXPECT_TRUE (running.takeResets().empty());
}

TEST (MetricsHttpServer, ScrapesNeverMixTwoSnapshots)
{
    RunningServer running;
    ASSERT_TRUE (running.started);
    const auto port = running.server.getPort();

    // Large enough to be sent in many pieces while the next one is being published.
    // Of different lengths, so a body sent under the other's Content-Length is seen torn too.
    const auto snapshot = [] (char c, size_t kilobytes)
    {
        std::string text (kilobytes * 1024, c);
        text += '\n';
        return text;
    };
    const auto a = snapshot ('a', 256), b = snapshot ('b', 320);
    running.server.publish (a);

    std::atomic<bool> publishing { true };
    std::thread publisher ([&]
    {
        for (int i = 0; publishing.load (std::memory_order_relaxed); ++i)
            running.server.publish (i % 2 == 0 ? b : a);
    });

    std::atomic<int> whole { 0 }, torn { 0 };
    std::vector<std::thread> scrapers;
    for (int s = 0; s < 3; ++s)
        scrapers.emplace_back ([&]
        {
            for (int i = 0; i < 20; ++i)
            {
                const auto body = httpGet (port, "/metrics").body.toStdString();
                (body == a || body == b ? whole : torn).fetch_add (1);
            }
        });

    for (auto& t : scrapers)
        t.join();
    publishing = false;
    publisher.join();

    EXPECT_EQ (whole.load(), 60);
    EXPECT_EQ (torn.load(), 0);
}

TEST (MetricsHttpServer, StopsWithinASecondWhileClientsHoldConnectionsOpen)
{
    RunningServer running;
    ASSERT_TRUE (running.started);
    const auto port = running.server.getPort();

    // One keep-alive connection after a request, one that never sends anything.
    juce::StreamingSocket afterRequest, silent;
    ASSERT_TRUE (afterRequest.connect ("127.0.0.1", port, 2000));
    ASSERT_TRUE (silent.connect ("127.0.0.1", port, 2000));

    const juce::String request = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n";
    ASSERT_EQ (afterRequest.write (request.toRawUTF8(), (int) request.getNumBytesAsUTF8()), (int) request.getNumBytesAsUTF8());
    char buffer[512] {};
    ASSERT_EQ (afterRequest.waitUntilReady (true, 2000), 1);
    ASSERT_GT (afterRequest.read (buffer, sizeof (buffer) - 1, false), 0);
    EXPECT_TRUE (juce::String (buffer).startsWith ("HTTP/1.1 200"));

    const auto started = juce::Time::getMillisecondCounterHiRes();
    running.server.stop();
    const auto stopMs = juce::Time::getMillisecondCounterHiRes() - started;
    EXPECT_LT (stopMs, 1000.0);
    RecordProperty ("stopMs", juce::String (stopMs, 1).toStdString());

    // Both clients see the connection end (after what is left of the first response, which
    // may have come in more than one piece); nothing listens any more.
    const auto seesTheEnd = [&buffer] (juce::StreamingSocket& socket)
    {
        for (int pieces = 0; pieces < 16; ++pieces)
        {
            if (socket.waitUntilReady (true, 2000) != 1)
                return false;
            const auto got = socket.read (buffer, sizeof (buffer), false);
            if (got <= 0)
                return got == 0;
        }
        return false;
    };
    EXPECT_TRUE (seesTheEnd (afterRequest));
    EXPECT_TRUE (seesTheEnd (silent));
    EXPECT_NE (httpGet (port, "/healthz").status, 200);

    running.server.stop();   // idempotent
}

// Stopped right after it started, the server used to wait for connections for good: the
// library's stop() does nothing before its loop runs. In a child, bound by an alarm.
TEST (MetricsHttpServer, StopsRightAfterStarting)
{
    GTEST_FLAG_SET (death_test_style, "threadsafe");
    EXPECT_EXIT ({
        ::alarm (30);
        for (int i = 0; i < 200; ++i)
        {
            MetricsHttpServer server ([] (std::optional<int>) { return MetricsHttpServer::ResetOutcome::Done; });
            if (! server.start ("127.0.0.1", 0))
                std::_Exit (2);
        }
        std::_Exit (0);
    }, ::testing::ExitedWithCode (0), "");
}

TEST (MetricsHttpServer, AnAddressInUseIsReportedNotThrown)
{
    RunningServer first;
    ASSERT_TRUE (first.started);

    MetricsHttpServer second ([] (std::optional<int>) { return MetricsHttpServer::ResetOutcome::Done; });
    EXPECT_FALSE (second.start ("127.0.0.1", first.server.getPort()));
    EXPECT_TRUE (second.getLastError().contains (juce::String (first.server.getPort())));
    EXPECT_EQ (second.getPort(), 0);

    MetricsHttpServer unresolvable ([] (std::optional<int>) { return MetricsHttpServer::ResetOutcome::Done; });
    EXPECT_FALSE (unresolvable.start ("no-such-host.invalid", 0));
}

namespace
{
    /** Whether this machine lets a plain socket bind the IPv6 loopback, apart from the server. */
    bool hasIPv6Loopback()
    {
        const int probe = ::socket (AF_INET6, SOCK_STREAM, 0);
        if (probe < 0)
            return false;
        sockaddr_in6 address {};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_loopback;
        const bool bound = ::bind (probe, reinterpret_cast<const sockaddr*> (&address), sizeof (address)) == 0;
        ::close (probe);
        return bound;
    }
}

TEST (MetricsHttpServer, ServesOnIPv6Loopback)
{
    if (! hasIPv6Loopback())
        GTEST_SKIP() << "no IPv6 loopback here";

    MetricsHttpServer server ([] (std::optional<int>) { return MetricsHttpServer::ResetOutcome::Done; });
    ASSERT_TRUE (server.start ("::1", 0)) << server.getLastError();

    server.publish ("x 1\n");
    const auto answer = httpGet ("http://[::1]:" + juce::String (server.getPort()) + "/metrics");
    EXPECT_EQ (answer.status, 200);
    EXPECT_EQ (answer.body, "x 1\n");
}
