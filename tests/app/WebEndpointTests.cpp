// The HTTP endpoint under a web configuration: HTTPS only, client certificates, basic auth on
// every path, and a new configuration taking over from the next connection.

#include "WebFixtures.h"
#include "app/monitor/MetricsHttpServer.h"
#include "app/monitor/WebConfig.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

using namespace halvarin::test;

namespace
{
    class SecuredEndpoint : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            ASSERT_TRUE (certificates.isReady()) << certificates.getError();
        }

        /** Starts the server (once) under the configuration yaml, written beside the certificates. */
        void serve (const juce::String& yaml, MetricsHttpServer::Limits limits = {})
        {
            configure (yaml);
            if (server == nullptr)
            {
                server = std::make_unique<MetricsHttpServer> ([] (std::optional<int>) { return MetricsHttpServer::ResetOutcome::Done; }, limits);
                server->setResetEnabled (true);
                server->setWebConfig (config);
                ASSERT_TRUE (server->start ("127.0.0.1", 0)) << server->getLastError();
                server->publish ("halvarin_up 1\n");
            }
            else
            {
                server->setWebConfig (config);
            }
        }

        void configure (const juce::String& yaml)
        {
            const auto file = certificates / "web.yml";
            ASSERT_TRUE (file.replaceWithText (yaml, false, false, "\n"));
            auto loaded = WebConfig::load (file);
            ASSERT_NE (loaded.config, nullptr) << loaded.error;
            config = std::move (loaded.config);
        }

        int port() const   { return server->getPort(); }

        TlsClient trusting (const char* serverCertificate) const   { return { certificates / serverCertificate, {}, {} }; }

        TestCertificates certificates;
        std::shared_ptr<const WebConfig> config;
        std::unique_ptr<MetricsHttpServer> server;
    };

    const juce::String tlsOne = "tls_server_config:\n  cert_file: one.pem\n  key_file: one.key\n";
    const juce::String tlsTwo = "tls_server_config:\n  cert_file: two.pem\n  key_file: two.key\n";
    const juce::String users = juce::String ("basic_auth_users:\n  scraper: ") + Hashes::scrapeSecretCost4
                             + "\n  other: " + Hashes::otherSecretCost4 + "\n";
}

TEST_F (SecuredEndpoint, SpeaksOnlyHttpsOnceTlsIsConfigured)
{
    ASSERT_NO_FATAL_FAILURE (serve (tlsOne));

    const auto metrics = rawRequest (port(), "GET", "/metrics", {}, trusting ("one.pem"));
    EXPECT_EQ (metrics.status, 200) << metrics.failure;
    EXPECT_EQ (metrics.body, "halvarin_up 1\n");
    EXPECT_EQ (metrics.serverName, "halvarin-one");
    EXPECT_EQ (rawRequest (port(), "GET", "/healthz", {}, trusting ("one.pem")).body, "ok\n");

    // A client that trusts another certificate refuses this one.
    const auto distrusting = rawRequest (port(), "GET", "/metrics", {}, trusting ("two.pem"));
    EXPECT_EQ (distrusting.status, 0);
    EXPECT_TRUE (distrusting.failure.startsWith ("handshake")) << distrusting.failure;

    // Plain HTTP gets no answer at all, and the server goes on serving.
    const auto plain = rawRequest (port(), "GET", "/metrics");
    EXPECT_EQ (plain.status, 0) << plain.head;
    EXPECT_FALSE (plain.body.contains ("halvarin_up"));

    // Large enough for the socket to refuse part of it: TLS writes that would block, resumed.
    std::string large (2 * 1024 * 1024, 'x');
    large += '\n';
    server->publish (large);
    const auto big = rawRequest (port(), "GET", "/metrics", {}, trusting ("one.pem"), 20000);
    EXPECT_EQ (big.status, 200) << big.failure;
    EXPECT_EQ (big.body.length(), (int) large.size());
}

TEST_F (SecuredEndpoint, AHandshakeThatStallsIsClosedAtTheRequestDeadline)
{
    MetricsHttpServer::Limits limits;
    limits.requestMs = 500;
    ASSERT_NO_FATAL_FAILURE (serve (tlsOne, limits));

    // Connected but silent, and one that starts a TLS record and never finishes it.
    struct Case { const char* name; std::string sent; };
    const Case cases[] { { "silent", {} }, { "half a record", std::string ("\x16\x03\x01\x02\x00\x01", 6) } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const int socket = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons ((uint16_t) port());
        address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
        ASSERT_EQ (::connect (socket, reinterpret_cast<const sockaddr*> (&address), sizeof (address)), 0);
        if (! c.sent.empty())
            ASSERT_EQ (::send (socket, c.sent.data(), c.sent.size(), MSG_NOSIGNAL), (ssize_t) c.sent.size());

        const auto started = juce::Time::getMillisecondCounterHiRes();
        pollfd waiting { socket, POLLIN, 0 };
        ASSERT_EQ (::poll (&waiting, 1, 5000), 1) << "still open after 5 s";
        char buffer[256];
        EXPECT_LE (::recv (socket, buffer, sizeof (buffer), 0), 0) << "an answer to an unfinished handshake";
        EXPECT_LT (juce::Time::getMillisecondCounterHiRes() - started, 3000.0);
        ::close (socket);
    }

    EXPECT_EQ (rawRequest (port(), "GET", "/healthz", {}, trusting ("one.pem")).status, 200);
}

TEST_F (SecuredEndpoint, ClientCertificatesAsTheConfigurationAsks)
{
    const TlsClient none { certificates / "one.pem", {}, {} };
    const TlsClient signedByCa { certificates / "one.pem", certificates / "client.pem", certificates / "client.key" };
    const TlsClient stranger { certificates / "one.pem", certificates / "stranger.pem", certificates / "stranger.key" };

    struct Case { const char* clientAuth; bool withoutOne, signedOne, strangerOne; };
    const Case cases[] {
        { "NoClientCert",               true,  true, true },
        { "RequestClientCert",          true,  true, true },
        { "RequireAnyClientCert",       false, true, true },
        { "VerifyClientCertIfGiven",    true,  true, false },
        { "RequireAndVerifyClientCert", false, true, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.clientAuth);
        // One server throughout: each configuration takes over from the next connection.
        ASSERT_NO_FATAL_FAILURE (serve (tlsOne + "  client_ca_file: ca.pem\n  client_auth_type: " + c.clientAuth + "\n"));

        struct Client { const char* name; const TlsClient& tls; bool served; };
        for (const auto& client : { Client { "without", none, c.withoutOne }, Client { "CA-signed", signedByCa, c.signedOne },
                                    Client { "stranger", stranger, c.strangerOne } })
        {
            const auto answer = rawRequest (port(), "GET", "/metrics", {}, client.tls);
            EXPECT_EQ (answer.status, client.served ? 200 : 0) << client.name << ": " << answer.failure;
        }
    }
}

TEST_F (SecuredEndpoint, EveryPathAsksForThePasswordOverHttpAndHttps)
{
    const auto challenge = "WWW-Authenticate: Basic realm=\"Halvarin\"";
    const auto right = basicAuth ("scraper", "scrape-secret");

    struct Header { const char* name; juce::String header; bool granted; };
    const Header headers[] {
        { "none",              {},                                                  false },
        { "wrong password",    basicAuth ("scraper", "scrape-secreT"),              false },
        { "another's",         basicAuth ("other", "scrape-secret"),                false },
        // Checked against a configured user's hash all the same: the password of that one must not pass.
        { "unknown user",      basicAuth ("nobody", "other-secret"),                false },
        { "not basic",         "Authorization: Bearer c2NyYXBlcjpzY3JhcGUtc2VjcmV0\r\n", false },
        { "not base64",        "Authorization: Basic %%%\r\n",                      false },
        { "empty",             "Authorization: \r\n",                               false },
        { "right",             right,                                               true },
        { "right, again",      right,                                               true },   // remembered
        { "the other user",    basicAuth ("other", "other-secret"),                 true },
    };
    struct Path { const char* method; const char* path; int status; };
    const Path paths[] { { "GET", "/metrics", 200 }, { "GET", "/healthz", 200 }, { "POST", "/reset", 200 },
                         { "HEAD", "/metrics", 200 }, { "GET", "/elsewhere", 404 } };

    for (const bool https : { false, true })
    {
        SCOPED_TRACE (https ? "HTTPS" : "HTTP");
        ASSERT_NO_FATAL_FAILURE (serve ((https ? tlsOne : juce::String()) + users));
        const auto tls = https ? std::optional<TlsClient> (trusting ("one.pem")) : std::nullopt;

        for (const auto& header : headers)
            for (const auto& path : paths)
            {
                SCOPED_TRACE (juce::String (header.name) + " " + path.method + " " + path.path);
                const auto answer = rawRequest (port(), path.method, path.path, header.header, tls);
                EXPECT_EQ (answer.status, header.granted ? path.status : 401) << answer.failure;
                EXPECT_EQ (answer.head.contains (challenge), ! header.granted) << answer.head;
            }
    }
}

TEST_F (SecuredEndpoint, ANewConfigurationSwapsCertificateAndUsersForNewConnections)
{
    ASSERT_NO_FATAL_FAILURE (serve (tlsOne + users));
    const TlsClient anyServer;
    const auto before = rawRequest (port(), "GET", "/metrics", basicAuth ("scraper", "scrape-secret"), anyServer);
    EXPECT_EQ (before.status, 200) << before.failure;
    EXPECT_EQ (before.serverName, "halvarin-one");

    // The renewed certificate, the scraper's password changed and the other user gone.
    ASSERT_NO_FATAL_FAILURE (serve (tlsTwo + "basic_auth_users:\n  scraper: " + Hashes::otherSecretCost4 + "\n"));

    struct Case { const char* user; const char* password; int status; };
    for (const auto& c : { Case { "scraper", "other-secret", 200 }, Case { "scraper", "scrape-secret", 401 },
                           Case { "other", "other-secret", 401 } })
    {
        SCOPED_TRACE (juce::String (c.user) + ":" + c.password);
        const auto after = rawRequest (port(), "GET", "/metrics", basicAuth (c.user, c.password), anyServer);
        EXPECT_EQ (after.status, c.status) << after.failure;
        EXPECT_EQ (after.serverName, "halvarin-two");
    }

    // Back to plain HTTP without a password.
    ASSERT_NO_FATAL_FAILURE (serve ({}));
    EXPECT_EQ (rawRequest (port(), "GET", "/metrics").status, 200);
}
