#pragma once

#include "tests/support/TestSupport.h"

#include <juce_core/juce_core.h>

#include <optional>

namespace halvarin::test
{
    /** bcrypt hashes of known passwords, made once with libxcrypt: cheap ones for most cases, a
        dear one where the cost is the point. */
    namespace Hashes
    {
        inline constexpr const char* scrapeSecretCost4 = "$2y$04$CEvcmsQe2n9Ub/U1tr9hbOsrLr3nBwTNtu9c4Iexh.ZpYf6995ZOO";
        inline constexpr const char* otherSecretCost4 = "$2b$04$EAz2NLUUMMOuO6GKqpwDeu7/s/Yo5/N.iLrDe8.Udj0ZhUDzfaqm6";
        inline constexpr const char* scrapeSecretCost10 = "$2b$10$0i8eaU0Wp0ZAxdVcPWrPGOvGZXW5hLuTpl5fDxrkiS0WqmgniM.Rm";
    }

    /** Certificates made by `openssl req` in a temporary folder: two self-signed server
        certificates for 127.0.0.1 (CN "halvarin-one" and "halvarin-two", files one.pem/one.key,
        two.pem/two.key), a CA (ca.pem) with a client certificate it signed (client.pem/client.key)
        and a self-signed client certificate it did not (stranger.pem/stranger.key). */
    class TestCertificates
    {
    public:
        TestCertificates();

        bool isReady() const noexcept                       { return ready; }
        const juce::String& getError() const noexcept        { return error; }
        juce::File operator/ (const juce::String& name) const { return dir / name; }
        const juce::File& getFolder() const noexcept         { return dir.getFile(); }

    private:
        TempDir dir { "web_certificates" };
        bool ready = false;
        juce::String error;
    };

    struct TlsClient
    {
        juce::File trusted;                 // the server must have this certificate (chain); none: not checked
        juce::File certificate, key;        // the client's own; none: it has none
    };

    /** One answer, or why there was none. */
    struct RawAnswer
    {
        int status = 0;                     // 0: no HTTP answer (refused, handshake failed, cut off)
        juce::String head, body;
        juce::String serverName;            // the CN of the server's certificate, over TLS
        juce::String failure;
    };

    /** One request on a fresh connection to 127.0.0.1:port, over TLS when tls is given, with
        extraHeaders ("Name: value\r\n" each) added; the connection is closed after the answer. */
    RawAnswer rawRequest (int port, const juce::String& method, const juce::String& path,
                          const juce::String& extraHeaders = {}, const std::optional<TlsClient>& tls = std::nullopt,
                          int timeoutMs = 5000);

    /** "Authorization: Basic ...\r\n" for user and password. */
    juce::String basicAuth (const juce::String& user, const juce::String& password);
}
