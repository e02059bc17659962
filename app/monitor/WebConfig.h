#pragma once

#include <juce_core/juce_core.h>

#include <map>
#include <memory>
#include <optional>
#include <string>

struct ssl_ctx_st;

/** The endpoint's web configuration, the YAML file Prometheus exporters share:

        tls_server_config:
          cert_file: server.pem             # PEM, the chain after the certificate
          key_file: server.key
          client_ca_file: clients-ca.pem    # optional
          client_auth_type: RequireAndVerifyClientCert   # optional, see ClientAuth
        basic_auth_users:
          scraper: $2y$10$...               # bcrypt hashes only

    Either part may come alone. Relative paths are taken from the file's own folder. A loaded
    configuration is whole: its certificate and key are read and matched and its hashes checked,
    so whatever serves with it cannot fail later on what the file said. Immutable once loaded;
    shared by the connections that began under it.
*/
class WebConfig
{
public:
    /** Which client certificates the TLS handshake asks for, under the exporters' names. */
    enum class ClientAuth
    {
        noClientCert,                  // NoClientCert
        requestClientCert,             // RequestClientCert: asked for, not required nor verified
        requireAnyClientCert,          // RequireAnyClientCert: required, not verified
        verifyClientCertIfGiven,       // VerifyClientCertIfGiven
        requireAndVerifyClientCert     // RequireAndVerifyClientCert
    };

    struct Tls
    {
        juce::File certFile, keyFile, clientCaFile;   // clientCaFile: none when not given
        ClientAuth clientAuth = ClientAuth::noClientCert;
    };

    struct Result
    {
        std::shared_ptr<const WebConfig> config;   // none on failure
        juce::String error;                        // failure only: one line naming the file
    };

    /** Reads, checks and prepares the file; any thread. */
    static Result load (const juce::File& file);

    ~WebConfig();

    const std::optional<Tls>& getTls() const noexcept  { return tls; }

    /** The server side of every TLS session under this configuration; null without TLS. */
    ssl_ctx_st* getTlsContext() const noexcept          { return tlsContext.get(); }

    /** User name -> bcrypt hash; empty when no password is asked for. */
    const std::map<std::string, std::string>& getUsers() const noexcept  { return users; }

    bool asksForPassword() const noexcept              { return ! users.empty(); }

private:
    WebConfig() = default;

    struct ContextDeleter { void operator() (ssl_ctx_st*) const noexcept; };

    std::optional<Tls> tls;
    std::unique_ptr<ssl_ctx_st, ContextDeleter> tlsContext;
    std::map<std::string, std::string> users;

    JUCE_DECLARE_NON_COPYABLE (WebConfig)
};
