#include "WebConfig.h"

#include "BasicAuth.h"

#include <set>
#include <stdexcept>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <yaml-cpp/yaml.h>

namespace
{
    /** A refusal of the file, with the line to report. */
    struct Refusal : std::runtime_error
    {
        using std::runtime_error::runtime_error;
    };

    [[noreturn]] void refuse (const juce::String& message)
    {
        throw Refusal (message.toStdString());
    }

    juce::String lineOf (const YAML::Node& node)
    {
        const auto mark = node.Mark();
        return mark.is_null() ? juce::String() : " (line " + juce::String (mark.line + 1) + ")";
    }

    /** The keys of a map, each once and each known; anything else is refused by name. */
    void checkKeys (const YAML::Node& map, const juce::String& where, const std::set<std::string>& known)
    {
        if (! map.IsMap())
            refuse (where + " must be a map of keys" + lineOf (map));

        std::set<std::string> seen;
        for (const auto& entry : map)
        {
            if (! entry.first.IsScalar())
                refuse ("a key in " + where + " is not text" + lineOf (entry.first));

            const auto key = entry.first.Scalar();
            const auto path = where == "the file" ? juce::String (key) : where + "." + juce::String (key);
            if (! known.empty() && known.count (key) == 0)
                refuse ("unknown key '" + path + "'" + lineOf (entry.first));
            if (! seen.insert (key).second)
                refuse ("'" + path + "' is given twice" + lineOf (entry.first));
        }
    }

    std::string scalarOf (const YAML::Node& node, const juce::String& name)
    {
        if (! node.IsScalar() || node.Scalar().empty())
            refuse (name + " must be a non-empty string" + lineOf (node));
        return node.Scalar();
    }

    juce::File fileOf (const YAML::Node& node, const juce::String& name, const juce::File& folder)
    {
        const auto path = juce::String::fromUTF8 (scalarOf (node, name).c_str());
        // As the exporters do: relative to the configuration, not to wherever the process started.
        const auto file = folder.getChildFile (path);
        if (! file.existsAsFile())
            refuse (name + " '" + file.getFullPathName() + "' does not exist");
        return file;
    }

    WebConfig::ClientAuth clientAuthOf (const YAML::Node& node)
    {
        using ClientAuth = WebConfig::ClientAuth;
        const auto text = scalarOf (node, "tls_server_config.client_auth_type");
        if (text == "NoClientCert")                return ClientAuth::noClientCert;
        if (text == "RequestClientCert")           return ClientAuth::requestClientCert;
        if (text == "RequireAnyClientCert")        return ClientAuth::requireAnyClientCert;
        if (text == "VerifyClientCertIfGiven")     return ClientAuth::verifyClientCertIfGiven;
        if (text == "RequireAndVerifyClientCert")  return ClientAuth::requireAndVerifyClientCert;
        refuse ("unknown client_auth_type '" + juce::String (text) + "': use NoClientCert, RequestClientCert, "
                "RequireAnyClientCert, VerifyClientCertIfGiven or RequireAndVerifyClientCert");
    }

    /** OpenSSL's reason for the last failure, its queue emptied. */
    juce::String openSslReason()
    {
        const auto code = ::ERR_peek_last_error();
        const char* const reason = ::ERR_reason_error_string (code);
        ::ERR_clear_error();
        return reason != nullptr ? juce::String (reason) : juce::String ("unknown error");
    }

    /** Accepts whatever certificate the client has: asked for, or required, but not verified. */
    int acceptAnyCertificate (int, X509_STORE_CTX*)
    {
        return 1;
    }

    WebConfig::Tls readTls (const YAML::Node& node, const juce::File& folder)
    {
        checkKeys (node, "tls_server_config", { "cert_file", "key_file", "client_ca_file", "client_auth_type" });
        if (! node["cert_file"])
            refuse ("tls_server_config needs cert_file");
        if (! node["key_file"])
            refuse ("tls_server_config needs key_file");

        WebConfig::Tls tls;
        tls.certFile = fileOf (node["cert_file"], "cert_file", folder);
        tls.keyFile = fileOf (node["key_file"], "key_file", folder);
        if (node["client_ca_file"])
            tls.clientCaFile = fileOf (node["client_ca_file"], "client_ca_file", folder);

        using ClientAuth = WebConfig::ClientAuth;
        // A CA given without a type means it is to be used, as the exporters take it.
        tls.clientAuth = node["client_auth_type"] ? clientAuthOf (node["client_auth_type"])
                       : tls.clientCaFile != juce::File() ? ClientAuth::requireAndVerifyClientCert
                                                          : ClientAuth::noClientCert;
        const bool verifies = tls.clientAuth == ClientAuth::verifyClientCertIfGiven || tls.clientAuth == ClientAuth::requireAndVerifyClientCert;
        if (verifies && tls.clientCaFile == juce::File())
            refuse ("client_auth_type verifies client certificates: it needs client_ca_file");
        return tls;
    }

    void configureContext (SSL_CTX* context, const WebConfig::Tls& tls)
    {
        ::ERR_clear_error();
        ::SSL_CTX_set_min_proto_version (context, TLS1_2_VERSION);
        ::SSL_CTX_set_options (context, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
        // The event loop retries a write with what is left of the same text, and sends as much as the socket takes.
        ::SSL_CTX_set_mode (context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);

        const auto certPath = tls.certFile.getFullPathName();
        if (::SSL_CTX_use_certificate_chain_file (context, certPath.toRawUTF8()) != 1)
            refuse ("cannot read the certificate in cert_file '" + certPath + "': " + openSslReason());

        const auto keyPath = tls.keyFile.getFullPathName();
        const auto mismatch = "key_file '" + keyPath + "' is not the key of cert_file '" + certPath + "'";
        if (::SSL_CTX_use_PrivateKey_file (context, keyPath.toRawUTF8(), SSL_FILETYPE_PEM) != 1)
        {
            // OpenSSL matches them as it reads the key.
            if (ERR_GET_REASON (::ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH)
            {
                ::ERR_clear_error();
                refuse (mismatch);
            }
            refuse ("cannot read the private key in key_file '" + keyPath + "': " + openSslReason());
        }
        if (::SSL_CTX_check_private_key (context) != 1)
            refuse (mismatch);

        if (tls.clientCaFile != juce::File())
        {
            const auto caPath = tls.clientCaFile.getFullPathName();
            STACK_OF (X509_NAME)* const names = ::SSL_load_client_CA_file (caPath.toRawUTF8());
            if (names == nullptr || ::SSL_CTX_load_verify_locations (context, caPath.toRawUTF8(), nullptr) != 1)
            {
                if (names != nullptr)
                    sk_X509_NAME_pop_free (names, X509_NAME_free);
                refuse ("cannot read the certificates in client_ca_file '" + caPath + "': " + openSslReason());
            }
            ::SSL_CTX_set_client_CA_list (context, names);
        }

        using ClientAuth = WebConfig::ClientAuth;
        switch (tls.clientAuth)
        {
            case ClientAuth::noClientCert:               ::SSL_CTX_set_verify (context, SSL_VERIFY_NONE, nullptr); break;
            case ClientAuth::requestClientCert:          ::SSL_CTX_set_verify (context, SSL_VERIFY_PEER, acceptAnyCertificate); break;
            case ClientAuth::requireAnyClientCert:       ::SSL_CTX_set_verify (context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, acceptAnyCertificate); break;
            case ClientAuth::verifyClientCertIfGiven:    ::SSL_CTX_set_verify (context, SSL_VERIFY_PEER, nullptr); break;
            case ClientAuth::requireAndVerifyClientCert: ::SSL_CTX_set_verify (context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr); break;
        }

        // Sessions resumed with client certificates need a context of their own.
        static constexpr unsigned char sessionContext[] = "halvarin";
        ::SSL_CTX_set_session_id_context (context, sessionContext, sizeof (sessionContext) - 1);
    }
}

void WebConfig::ContextDeleter::operator() (ssl_ctx_st* context) const noexcept
{
    ::SSL_CTX_free (context);
}

WebConfig::~WebConfig() = default;

WebConfig::Result WebConfig::load (const juce::File& file)
{
    const auto fail = [&file] (const juce::String& message) { return Result { nullptr, file.getFullPathName() + ": " + message }; };

    if (! file.existsAsFile())
        return fail ("no such file");

    juce::MemoryBlock bytes;
    if (! file.loadFileAsData (bytes))
        return fail ("cannot be read");

    try
    {
        const auto root = YAML::Load (std::string (static_cast<const char*> (bytes.getData()), bytes.getSize()));
        std::shared_ptr<WebConfig> config (new WebConfig());

        // An empty file asks for nothing: plain HTTP, no password.
        if (root.IsNull())
            return { std::move (config), {} };

        checkKeys (root, "the file", { "tls_server_config", "basic_auth_users" });
        const auto folder = file.getParentDirectory();

        if (const auto tlsNode = root["tls_server_config"])
        {
            config->tls = readTls (tlsNode, folder);
            config->tlsContext.reset (::SSL_CTX_new (::TLS_server_method()));
            if (config->tlsContext == nullptr)
                refuse ("cannot set up TLS: " + openSslReason());
            configureContext (config->tlsContext.get(), *config->tls);
        }

        if (const auto usersNode = root["basic_auth_users"]; usersNode && ! usersNode.IsNull())
        {
            checkKeys (usersNode, "basic_auth_users", {});
            for (const auto& entry : usersNode)
            {
                const auto user = entry.first.Scalar();
                if (user.empty() || user.find (':') != std::string::npos)
                    refuse ("user name '" + juce::String (user) + "' cannot be sent with basic auth (empty, or with ':')" + lineOf (entry.first));

                const auto hash = entry.second.IsScalar() ? entry.second.Scalar() : std::string();
                if (! BasicAuth::isBcryptHash (hash))
                    refuse ("the password of user '" + juce::String (user) + "' is not a bcrypt hash ($2a$, $2b$ or $2y$)" + lineOf (entry.second));
                config->users[user] = hash;
            }
        }

        return { std::move (config), {} };
    }
    catch (const Refusal& refusal)
    {
        return fail (refusal.what());
    }
    catch (const YAML::Exception& e)
    {
        // Its message already names the line and column.
        return fail ("not valid YAML: " + juce::String (e.what()));
    }
}
