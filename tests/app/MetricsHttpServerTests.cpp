#include "app/monitor/MetricsHttpServer.h"
#include "tests/support/HttpClient.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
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

namespace
{
    using Clock = std::chrono::steady_clock;

    double msSince (Clock::time_point start)
    {
        return std::chrono::duration<double, std::milli> (Clock::now() - start).count();
    }

    /** A plain blocking client socket on 127.0.0.1, for requests no HTTP library would send. */
    class RawClient
    {
    public:
        struct Answer
        {
            int status = 0;      // 0: no whole answer came
            std::string head, body;
        };

        explicit RawClient (int port)
        {
            socket = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address {};
            address.sin_family = AF_INET;
            address.sin_port = htons ((uint16_t) port);
            address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
            connected = socket >= 0 && ::connect (socket, reinterpret_cast<const sockaddr*> (&address), sizeof (address)) == 0;
        }

        ~RawClient()
        {
            if (socket >= 0)
                ::close (socket);
        }

        bool isConnected() const    { return connected; }

        bool send (std::string_view text)
        {
            while (! text.empty())
            {
                const auto sent = ::send (socket, text.data(), text.size(), MSG_NOSIGNAL);
                if (sent <= 0)
                    return false;
                text.remove_prefix ((size_t) sent);
            }
            return true;
        }

        /** The next answer on this connection (bodyless for HEAD). */
        Answer readAnswer (int timeoutMs, bool headOnly = false)
        {
            const auto deadline = Clock::now() + std::chrono::milliseconds (timeoutMs);
            for (;;)
            {
                // The head is looked for once, not again in every piece of a large body.
                if (const auto end = buffered.find ("\r\n\r\n"); end != std::string::npos)
                {
                    const auto head = buffered.substr (0, end + 4);
                    const auto lengthAt = head.find ("Content-Length: ");
                    const auto length = headOnly || lengthAt == std::string::npos ? 0 : std::stoul (head.substr (lengthAt + 16));
                    while (buffered.size() < end + 4 + length)
                        if (receive (deadline) <= 0)
                            return {};

                    Answer answer;
                    answer.status = std::stoi (head.substr (9, 3));
                    answer.head = head;
                    answer.body = buffered.substr (end + 4, length);
                    buffered.erase (0, end + 4 + length);
                    return answer;
                }

                if (receive (deadline) <= 0)
                    return {};
            }
        }

        /** Whether the server ends the connection within timeoutMs; what it sends first is skipped. */
        bool endsWithin (int timeoutMs)
        {
            const auto deadline = Clock::now() + std::chrono::milliseconds (timeoutMs);
            for (;;)
            {
                const auto got = receive (deadline);
                if (got == 0 || (got < 0 && errno == ECONNRESET))
                    return true;
                if (got < 0)
                    return false;
            }
        }

    private:
        /** Bytes appended to buffered; 0 at the end of the connection, -1 at the deadline (errno 0) or on an error. */
        ssize_t receive (Clock::time_point deadline)
        {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - Clock::now()).count();
            pollfd polled { socket, POLLIN, 0 };
            errno = 0;
            if (left <= 0 || ::poll (&polled, 1, (int) left) != 1)
                return -1;

            char chunk[65536];
            const auto got = ::recv (socket, chunk, sizeof (chunk), 0);
            if (got > 0)
                buffered.append (chunk, (size_t) got);
            return got;
        }

        int socket = -1;
        bool connected = false;
        std::string buffered;

        JUCE_DECLARE_NON_COPYABLE (RawClient)
    };

    int openDescriptors()
    {
        const std::filesystem::directory_iterator entries ("/proc/self/fd");
        return (int) std::distance (begin (entries), end (entries));
    }

    /** Raises this process's descriptor soft limit to at least needed; false where the hard one is lower. */
    bool allowDescriptors (rlim_t needed)
    {
        rlimit limit {};
        if (::getrlimit (RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max < needed)
            return false;
        limit.rlim_cur = std::max (limit.rlim_cur, needed);
        return ::setrlimit (RLIMIT_NOFILE, &limit) == 0;
    }

    const MetricsHttpServer::ResetOutcome resetDone = MetricsHttpServer::ResetOutcome::Done;
}

// Four clients trickling a head one byte at a time and a thousand silent connections once took
// every worker and every descriptor: scrapes timed out, and past 1024 the rest of the process
// could open nothing.
TEST (MetricsHttpServer, ScrapesAreAnsweredWhileSlowAndIdleClientsCrowdIn)
{
    constexpr int idleCount = 1000, tricklerCount = 4, rounds = 3;
    if (! allowDescriptors (idleCount + 512))
        GTEST_SKIP() << "the descriptor hard limit is below " << idleCount + 512;

    MetricsHttpServer server ([] (std::optional<int>) { return resetDone; });
    ASSERT_TRUE (server.start ("127.0.0.1", 0)) << server.getLastError();
    const auto port = server.getPort();
    const MetricsHttpServer::Limits limits;

    // A large exposition, as with many sources: a scrape must get all of it.
    std::string exposition;
    for (int i = 0; exposition.size() < 1024 * 1024; ++i)
        exposition += "halvarin_momentary_lufs{source=\"" + std::to_string (i) + "\",name=\"feed\"} -23.0\n";
    server.publish (exposition);

    const auto descriptorsBefore = openDescriptors();

    std::atomic<bool> trickling { true };
    std::vector<std::thread> tricklers;
    for (int t = 0; t < tricklerCount; ++t)
        tricklers.emplace_back ([&]
        {
            // A head that never ends, one byte each half second; a new connection when one is closed.
            const std::string head = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + std::string (4096, 'x');
            auto client = std::make_unique<RawClient> (port);
            for (size_t i = 0; trickling.load (std::memory_order_relaxed); ++i)
            {
                if (! client->send (head.substr (i % head.size(), 1)))
                {
                    client.reset();
                    client = std::make_unique<RawClient> (port);
                }
                for (int slice = 0; slice < 10 && trickling.load (std::memory_order_relaxed); ++slice)
                    std::this_thread::sleep_for (std::chrono::milliseconds (50));
            }
        });

    std::vector<std::unique_ptr<RawClient>> idle;
    std::vector<double> latencies;
    int mostHeld = 0;
    for (int round = 0; round < rounds; ++round)
    {
        SCOPED_TRACE ("round " + std::to_string (round));
        // The slow clients a few bytes further on each time.
        std::this_thread::sleep_for (std::chrono::milliseconds (800));
        idle.clear();
        for (int i = 0; i < idleCount; ++i)
            idle.push_back (std::make_unique<RawClient> (port));
        EXPECT_TRUE (std::all_of (idle.begin(), idle.end(), [] (const auto& c) { return c->isConnected(); }));

        const auto asked = Clock::now();
        {
            RawClient scraper (port);
            ASSERT_TRUE (scraper.send ("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
            const auto answer = scraper.readAnswer (5000);
            latencies.push_back (msSince (asked));
            EXPECT_EQ (answer.status, 200);
            EXPECT_TRUE (answer.body == exposition) << answer.body.size() << " of " << exposition.size() << " bytes";
            // Within a second; the sanitizers' own work on a thousand connections takes longer.
            EXPECT_LT (latencies.back(), realTimeSeconds (1.0) == 1.0 ? 1000.0 : 3000.0);
        }

        // What the server holds: everything open here but the test's own client sockets.
        const auto serverDescriptors = openDescriptors() - descriptorsBefore - (int) idle.size() - tricklerCount;
        EXPECT_LE (serverDescriptors, limits.maxConnections + tricklerCount);
        EXPECT_LE (server.getConnectionCount(), limits.maxConnections);
        mostHeld = std::max (mostHeld, serverDescriptors);
    }

    trickling = false;
    for (auto& t : tricklers)
        t.join();

    std::string figures;
    for (const auto ms : latencies)
        figures += std::to_string ((int) std::lround (ms)) + " ";
    std::printf ("scrapes under load answered in (ms): %s; the server held at most %d descriptors\n",
                 figures.c_str(), mostHeld);
    RecordProperty ("scrapeMs", figures);
    RecordProperty ("serverDescriptors", mostHeld);
}

// Every kind of connection open at once: silent, half a request, a large answer nobody reads.
// In a child bound by an alarm, as a stop that waits for a client would never return.
TEST (MetricsHttpServer, StopsPromptlyWithACrowdConnected)
{
    if (! allowDescriptors (1512))
        GTEST_SKIP() << "the descriptor hard limit is below 1512";

    GTEST_FLAG_SET (death_test_style, "threadsafe");
    EXPECT_EXIT ({
        ::alarm (30);

        MetricsHttpServer server ([] (std::optional<int>) { return resetDone; });
        if (! server.start ("127.0.0.1", 0))
            std::_Exit (2);
        server.publish (std::string (4 * 1024 * 1024, 'x'));

        std::vector<std::unique_ptr<RawClient>> crowd;
        for (int i = 0; i < 1000; ++i)
        {
            crowd.push_back (std::make_unique<RawClient> (server.getPort()));
            if (i % 250 == 0)
                crowd.back()->send ("GET /metrics HTTP/1.1\r\n");        // never finished
            else if (i % 250 == 1)
                crowd.back()->send ("GET /metrics HTTP/1.1\r\n\r\n");    // its answer never read
        }
        std::this_thread::sleep_for (std::chrono::milliseconds (200));

        const auto stopping = Clock::now();
        server.stop();
        const auto stopMs = msSince (stopping);
        std::fprintf (stderr, "stopped in %.0f ms\n", stopMs);
        std::_Exit (stopMs < 1000.0 ? 0 : 1);
    }, ::testing::ExitedWithCode (0), "stopped in");
}

TEST (MetricsHttpServer, OversizedOrMalformedRequestsAreRefusedAndClosed)
{
    RunningServer running;
    ASSERT_TRUE (running.started);
    const auto port = running.server.getPort();

    const auto headers = [] (int count)
    {
        std::string text;
        for (int i = 0; i < count; ++i)
            text += "X-Header-" + std::to_string (i) + ": 1\r\n";
        return text;
    };

    struct Case { const char* what; std::string request; int status; bool closes; };
    const Case cases[] {
        { "a 20 KiB head",          "GET /metrics HTTP/1.1\r\nX-Fill: " + std::string (20000, 'a') + "\r\n\r\n", 431, true },
        { "a head that never ends", "GET /metrics HTTP/1.1\r\nX-Fill: " + std::string (40000, 'a'),             431, true },
        { "101 headers",            "GET /metrics HTTP/1.1\r\n" + headers (101) + "\r\n",                        431, true },
        { "100 headers",            "GET /metrics HTTP/1.1\r\n" + headers (100) + "\r\n",                        200, false },
        { "a chunked body",         "POST /reset HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",       411, true },
        { "a body too large",       "POST /reset HTTP/1.1\r\nContent-Length: 70000\r\n\r\n",                    413, true },
        { "two lengths",            "POST /reset HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400, true },
        { "no version",             "GET /metrics\r\n\r\n",                                                     400, true },
        { "a space before a colon", "GET /metrics HTTP/1.1\r\nHost : x\r\n\r\n",                                400, true },
        { "HTTP/2 in plain text",   "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",                                         400, true },
        { "a wrong method",         "DELETE /metrics HTTP/1.1\r\n\r\n",                                         405, false },
        { "a GET of /reset",        "GET /reset HTTP/1.1\r\n\r\n",                                              405, false },
        { "an unknown path",        "GET /metrics/x HTTP/1.1\r\n\r\n",                                          404, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        RawClient client (port);
        ASSERT_TRUE (client.send (c.request));
        EXPECT_EQ (client.readAnswer (2000).status, c.status);

        if (c.closes)
        {
            EXPECT_TRUE (client.endsWithin (2000));
        }
        else
        {
            // Still serving on the same connection.
            ASSERT_TRUE (client.send ("GET /healthz HTTP/1.1\r\n\r\n"));
            EXPECT_EQ (client.readAnswer (2000).body, "ok\n");
        }
    }
    EXPECT_TRUE (running.takeResets().empty());
}

TEST (MetricsHttpServer, ARequestMustBeWholeInTimeHoweverItTrickles)
{
    MetricsHttpServer::Limits limits;
    limits.requestMs = 1500;
    limits.idleMs = 700;
    MetricsHttpServer server ([] (std::optional<int>) { return resetDone; }, limits);
    ASSERT_TRUE (server.start ("127.0.0.1", 0));

    // Each byte well inside the idle time, so only a deadline for the whole request ends it.
    RawClient trickler (server.getPort()), silent (server.getPort());
    const auto started = Clock::now();
    std::atomic<bool> trickling { true };
    std::thread sender ([&]
    {
        const std::string head = "GET /metrics HTTP/1.1\r\nX-Slow: " + std::string (100, 'x');
        for (size_t i = 0; i < head.size() && trickling.load (std::memory_order_relaxed); ++i)
            if (! trickler.send (head.substr (i, 1)))
                break;
            else
                std::this_thread::sleep_for (std::chrono::milliseconds (100));
    });

    EXPECT_EQ (trickler.readAnswer (4000).status, 408);
    EXPECT_TRUE (trickler.endsWithin (2000));
    const auto tricklerMs = msSince (started);
    trickling = false;
    sender.join();
    EXPECT_GE (tricklerMs, 1400.0);
    EXPECT_LT (tricklerMs, 2500.0);

    // A connection that never says anything goes after the idle time.
    EXPECT_TRUE (silent.endsWithin (100));   // by now long gone
}

TEST (MetricsHttpServer, ResetsAreOffUnlessEnabledAndNeverServedToABrowser)
{
    std::atomic<int> resets { 0 };
    const auto handler = [&] (std::optional<int>) { ++resets; return resetDone; };

    MetricsHttpServer closed (handler);
    ASSERT_TRUE (closed.start ("127.0.0.1", 0));
    MetricsHttpServer open (handler);
    open.setResetEnabled (true);
    ASSERT_TRUE (open.start ("127.0.0.1", 0));

    // A page's form or fetch() cross-site always names its origin.
    const std::string fromPage = "Origin: http://evil.example\r\nContent-Type: application/x-www-form-urlencoded\r\n";
    struct Case { const char* what; int port; std::string request; int status; int resets; };
    const Case cases[] {
        { "not enabled",               closed.getPort(), "POST /reset HTTP/1.1\r\n\r\n",                     403, 0 },
        { "not enabled, one source",   closed.getPort(), "POST /reset?source=1 HTTP/1.1\r\n\r\n",            403, 0 },
        { "enabled, from a page",      open.getPort(),   "POST /reset HTTP/1.1\r\n" + fromPage + "Content-Length: 0\r\n\r\n", 403, 0 },
        { "enabled, origin null",      open.getPort(),   "POST /reset?source=1 HTTP/1.1\r\norigin: null\r\n\r\n", 403, 0 },
        { "enabled, from curl",        open.getPort(),   "POST /reset HTTP/1.1\r\nUser-Agent: curl/7.88\r\n\r\n", 200, 1 },
        { "metrics from a page",       closed.getPort(), "GET /metrics HTTP/1.1\r\n" + fromPage + "\r\n",    200, 0 },
        { "health from a page",        open.getPort(),   "GET /healthz HTTP/1.1\r\n" + fromPage + "\r\n",    200, 0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        RawClient client (c.port);
        ASSERT_TRUE (client.send (c.request));
        EXPECT_EQ (client.readAnswer (2000).status, c.status);
        EXPECT_EQ (resets.exchange (0), c.resets);
    }
}

TEST (MetricsHttpServer, AResetWaitingForItsOwnerHoldsUpNoScrape)
{
    std::atomic<bool> release { false };
    MetricsHttpServer server ([&] (std::optional<int>)
    {
        while (! release.load())
            std::this_thread::sleep_for (std::chrono::milliseconds (5));
        return resetDone;
    });
    server.setResetEnabled (true);
    ASSERT_TRUE (server.start ("127.0.0.1", 0));
    server.publish ("x 1\n");

    RawClient resetter (server.getPort());
    ASSERT_TRUE (resetter.send ("POST /reset HTTP/1.1\r\n\r\n"));
    std::this_thread::sleep_for (std::chrono::milliseconds (100));

    for (int i = 0; i < 3; ++i)
    {
        const auto asked = Clock::now();
        EXPECT_EQ (httpGet (server.getPort(), "/metrics", 2000).body, "x 1\n");
        EXPECT_LT (msSince (asked), 500.0);
    }

    release = true;
    EXPECT_EQ (resetter.readAnswer (2000).status, 200);
}

TEST (MetricsHttpServer, KeepAliveAndPipelinedRequestsAreAnsweredInOrder)
{
    RunningServer running;
    ASSERT_TRUE (running.started);
    const auto port = running.server.getPort();
    running.server.publish ("x 1\n");

    {
        SCOPED_TRACE ("one after another on one connection");
        RawClient client (port);
        for (int i = 0; i < 10; ++i)
        {
            ASSERT_TRUE (client.send ("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
            const auto answer = client.readAnswer (2000);
            EXPECT_EQ (answer.status, 200);
            EXPECT_EQ (answer.body, "x 1\n");
            EXPECT_NE (answer.head.find ("Connection: keep-alive"), std::string::npos);
        }
    }

    {
        SCOPED_TRACE ("pipelined, a reset among them");
        RawClient client (port);
        ASSERT_TRUE (client.send ("GET /metrics HTTP/1.1\r\n\r\n"
                                  "POST /reset?source=2 HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello"
                                  "HEAD /healthz HTTP/1.1\r\n\r\n"
                                  "GET /nothing HTTP/1.1\r\n\r\n"
                                  "POST /reset?source=9 HTTP/1.1\r\n\r\n"
                                  "GET /healthz HTTP/1.1\r\nConnection: close\r\n\r\n"
                                  "GET /metrics HTTP/1.1\r\n\r\n"));
        struct Expected { int status; const char* body; bool headOnly = false; };
        for (const auto& expected : { Expected { 200, "x 1\n" }, Expected { 200, "reset\n" }, Expected { 200, "", true },
                                      Expected { 404, "not found\n" }, Expected { 404, "no such source\n" }, Expected { 200, "ok\n" } })
        {
            const auto answer = client.readAnswer (2000, expected.headOnly);
            EXPECT_EQ (answer.status, expected.status);
            EXPECT_EQ (answer.body, expected.body);
        }
        // Nothing after the request that asked to close.
        EXPECT_TRUE (client.endsWithin (2000));
        EXPECT_EQ (running.takeResets(), (std::vector<int> { 2, 9 }));
    }

    {
        SCOPED_TRACE ("HTTP/1.0 closes unless asked to keep alive");
        RawClient plain (port), kept (port);
        ASSERT_TRUE (plain.send ("GET /healthz HTTP/1.0\r\n\r\n"));
        EXPECT_EQ (plain.readAnswer (2000).status, 200);
        EXPECT_TRUE (plain.endsWithin (2000));

        ASSERT_TRUE (kept.send ("GET /healthz HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n"));
        EXPECT_EQ (kept.readAnswer (2000).status, 200);
        ASSERT_TRUE (kept.send ("GET /healthz HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n"));
        EXPECT_EQ (kept.readAnswer (2000).status, 200);
    }
}

TEST (MetricsHttpServer, AConnectionServesABoundedNumberOfRequests)
{
    MetricsHttpServer::Limits limits;
    limits.maxRequestsPerConnection = 3;
    MetricsHttpServer server ([] (std::optional<int>) { return resetDone; }, limits);
    ASSERT_TRUE (server.start ("127.0.0.1", 0));

    RawClient client (server.getPort());
    for (int i = 1; i <= 3; ++i)
    {
        ASSERT_TRUE (client.send ("GET /healthz HTTP/1.1\r\n\r\n"));
        const auto answer = client.readAnswer (2000);
        EXPECT_EQ (answer.status, 200);
        EXPECT_EQ (answer.head.find ("Connection: close") != std::string::npos, i == 3) << i;
    }
    EXPECT_TRUE (client.endsWithin (2000));
}

TEST (MetricsHttpServer, WhenFullTheOldestWaitingConnectionMakesRoom)
{
    MetricsHttpServer::Limits limits;
    limits.maxConnections = 4;
    MetricsHttpServer server ([] (std::optional<int>) { return resetDone; }, limits);
    ASSERT_TRUE (server.start ("127.0.0.1", 0));
    const auto port = server.getPort();

    // Idle and half-sent requests fill every place, the first one oldest.
    std::vector<std::unique_ptr<RawClient>> waiting;
    for (int i = 0; i < limits.maxConnections; ++i)
    {
        waiting.push_back (std::make_unique<RawClient> (port));
        if (i % 2 == 1)
            ASSERT_TRUE (waiting.back()->send ("GET /metrics HTTP/1.1\r\n"));
        ASSERT_TRUE (waitUntil ([&] { return server.getConnectionCount() == i + 1; }, 2000));
        std::this_thread::sleep_for (std::chrono::milliseconds (20));
    }

    // The scrapers stay connected, so each new one finds the server full.
    std::vector<std::unique_ptr<RawClient>> scrapers;
    for (size_t scrape = 0; scrape < 2; ++scrape)
    {
        SCOPED_TRACE (scrape);
        auto& scraper = *scrapers.emplace_back (std::make_unique<RawClient> (port));
        ASSERT_TRUE (scraper.send ("GET /healthz HTTP/1.1\r\n\r\n"));
        EXPECT_EQ (scraper.readAnswer (1000).body, "ok\n");
        EXPECT_TRUE (waiting[scrape]->endsWithin (1000));
    }
    EXPECT_LE (server.getConnectionCount(), limits.maxConnections);

    // The newest of those waiting is still there to finish its request.
    ASSERT_TRUE (waiting.back()->send ("\r\n"));
    EXPECT_EQ (waiting.back()->readAnswer (1000).status, 200);
}
