// The web configuration file: what a good one gives, and the one line each bad one is refused with.

#include "WebFixtures.h"
#include "app/monitor/BasicAuth.h"
#include "app/monitor/WebConfig.h"

#include <gtest/gtest.h>

using namespace halvarin::test;
using ClientAuth = WebConfig::ClientAuth;

namespace
{
    class WebConfigFiles : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            ASSERT_TRUE (certificates.isReady()) << certificates.getError();
            // The certificates beside the configuration, for paths relative to it.
            ASSERT_TRUE (conf().createDirectory());
            for (const auto* name : { "one.pem", "one.key", "two.pem", "two.key", "ca.pem" })
                ASSERT_TRUE ((certificates / name).copyFileTo (conf().getChildFile (name)));
            ASSERT_TRUE (conf().getChildFile ("garbage.pem").replaceWithText ("-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n"));
        }

        WebConfig::Result load (const juce::String& yaml)
        {
            const auto file = conf().getChildFile ("web.yml");
            EXPECT_TRUE (file.replaceWithText (yaml, false, false, "\n"));
            return WebConfig::load (file);
        }

        juce::File conf() const   { return dir / "conf"; }

        TestCertificates certificates;
        TempDir dir { "web_config" };
    };
}

TEST_F (WebConfigFiles, GoodFilesGiveTheirSettings)
{
    const auto conf = this->conf();
    const juce::String users = juce::String ("basic_auth_users:\n  scraper: '") + Hashes::scrapeSecretCost4 + "'\n"
                             + "  other: " + Hashes::otherSecretCost4 + "\n";

    struct Case
    {
        juce::String yaml;
        bool tls;
        ClientAuth clientAuth;
        bool clientCa;
        size_t users;
    };
    const Case cases[] {
        { "", false, ClientAuth::noClientCert, false, 0 },
        { "# nothing but a comment\n", false, ClientAuth::noClientCert, false, 0 },
        { "tls_server_config:\n  cert_file: one.pem\n  key_file: one.key\n", true, ClientAuth::noClientCert, false, 0 },
        { users, false, ClientAuth::noClientCert, false, 2 },
        { "tls_server_config:\n  cert_file: " + conf.getChildFile ("one.pem").getFullPathName() + "\n  key_file: ./one.key\n" + users,
          true, ClientAuth::noClientCert, false, 2 },
        // A CA without a type is to be used.
        { "tls_server_config:\n  cert_file: one.pem\n  key_file: one.key\n  client_ca_file: ca.pem\n",
          true, ClientAuth::requireAndVerifyClientCert, true, 0 },
        { "tls_server_config:\n  cert_file: one.pem\n  key_file: one.key\n  client_auth_type: RequestClientCert\n",
          true, ClientAuth::requestClientCert, false, 0 },
        { "tls_server_config:\n  cert_file: one.pem\n  key_file: one.key\n  client_auth_type: RequireAnyClientCert\n",
          true, ClientAuth::requireAnyClientCert, false, 0 },
        { "tls_server_config:\n  cert_file: one.pem\n  key_file: one.key\n  client_ca_file: ca.pem\n  client_auth_type: VerifyClientCertIfGiven\n",
          true, ClientAuth::verifyClientCertIfGiven, true, 0 },
        { "tls_server_config:\n  cert_file: one.pem\n  key_file: one.key\n  client_ca_file: ca.pem\n  client_auth_type: NoClientCert\n",
          true, ClientAuth::noClientCert, true, 0 },
        { "basic_auth_users:\n", false, ClientAuth::noClientCert, false, 0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.yaml);
        const auto loaded = load (c.yaml);
        ASSERT_NE (loaded.config, nullptr) << loaded.error;
        EXPECT_TRUE (loaded.error.isEmpty());

        const auto& config = *loaded.config;
        ASSERT_EQ (config.getTls().has_value(), c.tls);
        EXPECT_EQ (config.getTlsContext() != nullptr, c.tls);
        if (c.tls)
        {
            EXPECT_EQ (config.getTls()->certFile, conf.getChildFile ("one.pem"));
            EXPECT_EQ (config.getTls()->keyFile, conf.getChildFile ("one.key"));
            EXPECT_EQ (config.getTls()->clientAuth, c.clientAuth);
            EXPECT_EQ (config.getTls()->clientCaFile, c.clientCa ? conf.getChildFile ("ca.pem") : juce::File());
        }
        EXPECT_EQ (config.getUsers().size(), c.users);
        EXPECT_EQ (config.asksForPassword(), c.users > 0);
        if (c.users > 0)
            EXPECT_EQ (config.getUsers().at ("scraper"), Hashes::scrapeSecretCost4);
    }
}

TEST_F (WebConfigFiles, BadFilesAreRefusedWithTheirReasonOnOneLine)
{
    const juce::String tls = "tls_server_config:\n  cert_file: one.pem\n  key_file: one.key\n";
    struct Case { juce::String yaml; const char* errorContains; };
    const Case cases[] {
        { "tls_config:\n  cert_file: one.pem\n",                                       "unknown key 'tls_config' (line 1)" },
        { tls + "  min_version: TLS13\n",                                               "unknown key 'tls_server_config.min_version' (line 4)" },
        { tls + "http_server_config:\n  http2: false\n",                                "unknown key 'http_server_config'" },
        { tls + "tls_server_config:\n  cert_file: two.pem\n",                           "'tls_server_config' is given twice" },
        { "tls_server_config:\n  cert_file: one.pem\n  cert_file: two.pem\n  key_file: one.key\n", "'tls_server_config.cert_file' is given twice" },
        { "tls_server_config:\n  key_file: one.key\n",                                  "tls_server_config needs cert_file" },
        { "tls_server_config:\n  cert_file: one.pem\n",                                 "tls_server_config needs key_file" },
        { "tls_server_config:\n",                                                       "tls_server_config must be a map" },
        { "tls_server_config:\n  cert_file: missing.pem\n  key_file: one.key\n",       "cert_file '" },
        { "tls_server_config:\n  cert_file: one.pem\n  key_file: missing.key\n",       "missing.key' does not exist" },
        { "tls_server_config:\n  cert_file: one.pem\n  key_file: two.key\n",           "is not the key of cert_file" },
        { "tls_server_config:\n  cert_file: one.pem\n  key_file: one.pem\n",           "cannot read the private key in key_file" },
        { "tls_server_config:\n  cert_file: garbage.pem\n  key_file: one.key\n",       "cannot read the certificate in cert_file" },
        { "tls_server_config:\n  cert_file: [one.pem]\n  key_file: one.key\n",         "cert_file must be a non-empty string" },
        { tls + "  client_auth_type: RequireClientCert\n",                              "unknown client_auth_type 'RequireClientCert'" },
        { tls + "  client_auth_type: VerifyClientCertIfGiven\n",                        "needs client_ca_file" },
        { tls + "  client_auth_type: RequireAndVerifyClientCert\n",                     "needs client_ca_file" },
        { tls + "  client_ca_file: garbage.pem\n",                                      "cannot read the certificates in client_ca_file" },
        { "basic_auth_users:\n  scraper: scrape-secret\n",                              "the password of user 'scraper' is not a bcrypt hash" },
        { "basic_auth_users:\n  scraper: $1$abcd$SwRG.yy0q6pJ8rg/8TwLf.\n",             "is not a bcrypt hash" },
        { "basic_auth_users:\n  scraper: $2x$04$abcdefghijklmnopqrstuuPp7HPfoAs8I2dCQCQ/fW7zEJv8I8C8e\n", "is not a bcrypt hash" },
        { "basic_auth_users:\n  scraper: $2b$04$short\n",                               "is not a bcrypt hash" },
        { "basic_auth_users:\n  scraper:\n    - a\n",                                   "is not a bcrypt hash" },
        { juce::String ("basic_auth_users:\n  'a:b': ") + Hashes::otherSecretCost4 + "\n", "user name 'a:b' cannot be sent" },
        { "basic_auth_users:\n  - scraper\n",                                           "basic_auth_users must be a map" },
        { "- tls_server_config\n",                                                      "the file must be a map" },
        { "tls_server_config: {\n",                                                     "not valid YAML" },
        { "\t- x: [\n",                                                                 "not valid YAML" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.yaml);
        const auto loaded = load (c.yaml);
        EXPECT_EQ (loaded.config, nullptr);
        EXPECT_TRUE (loaded.error.contains (c.errorContains)) << loaded.error;
        EXPECT_TRUE (loaded.error.startsWith ((conf().getChildFile ("web.yml")).getFullPathName() + ": ")) << loaded.error;
        EXPECT_FALSE (loaded.error.containsAnyOf ("\r\n")) << loaded.error;
    }

    const auto missing = WebConfig::load (dir / "absent.yml");
    EXPECT_EQ (missing.config, nullptr);
    EXPECT_EQ (missing.error, (dir / "absent.yml").getFullPathName() + ": no such file");
}

TEST (BasicAuth, AuthorizationHeadersAndBcrypt)
{
    struct Header { const char* value; std::optional<std::pair<const char*, const char*>> credentials; };
    const Header headers[] {
        { "Basic c2NyYXBlcjpzY3JhcGUtc2VjcmV0",     { { "scraper", "scrape-secret" } } },
        { "basic   c2NyYXBlcjpzY3JhcGUtc2VjcmV0",   { { "scraper", "scrape-secret" } } },
        { "Basic YTpiOmM=",                         { { "a", "b:c" } } },      // a password may hold ':'
        { "Basic Og==",                             { { "", "" } } },
        { "Basic c2NyYXBlcg==",                     std::nullopt },            // no ':'
        { "Basic !!!!",                             std::nullopt },
        { "Basic ",                                 std::nullopt },
        { "Bearer c2NyYXBlcjpzY3JhcGUtc2VjcmV0",    std::nullopt },
        { "c2NyYXBlcjpzY3JhcGUtc2VjcmV0",           std::nullopt },
        { "Basic YTpiAGM=",                         std::nullopt },            // "a:b\0c": crypt() would stop at the NUL
    };
    for (const auto& h : headers)
    {
        SCOPED_TRACE (h.value);
        const auto parsed = BasicAuth::parseAuthorization (h.value);
        ASSERT_EQ (parsed.has_value(), h.credentials.has_value());
        if (parsed)
        {
            EXPECT_EQ (parsed->user, h.credentials->first);
            EXPECT_EQ (parsed->password, h.credentials->second);
        }
    }

    // A published vector of the bcrypt family, then the fixtures' own hashes.
    EXPECT_TRUE (BasicAuth::matches ("U*U", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW"));
    EXPECT_FALSE (BasicAuth::matches ("U*V", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW"));
    EXPECT_TRUE (BasicAuth::matches ("scrape-secret", Hashes::scrapeSecretCost4));
    EXPECT_FALSE (BasicAuth::matches ("scrape-secret ", Hashes::scrapeSecretCost4));
    EXPECT_FALSE (BasicAuth::matches ("", Hashes::scrapeSecretCost4));
    EXPECT_FALSE (BasicAuth::matches ("scrape-secret", "$2b$04$short"));
    EXPECT_FALSE (BasicAuth::matches ("scrape-secret", ""));
}
