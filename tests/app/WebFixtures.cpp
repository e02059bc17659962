#include "WebFixtures.h"

#include <memory>

#include <arpa/inet.h>
#include <csignal>
#include <pthread.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace halvarin::test
{
TestCertificates::TestCertificates()
{
    const auto path = [this] (const char* name) { return (dir / name).getFullPathName(); };
    const auto openssl = [this] (juce::StringArray arguments)
    {
        arguments.insert (0, "openssl");
        juce::String output;
        if (run (arguments, 60000, &output) == 0)
            return true;
        error << arguments.joinIntoString (" ") << ": " << output << "\n";
        return false;
    };
    const auto selfSigned = [&] (const char* base, const char* commonName, bool forServer)
    {
        juce::StringArray arguments { "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                                      "-days", "2", "-subj", juce::String ("/CN=") + commonName,
                                      "-keyout", path (base) + ".key", "-out", path (base) + ".pem" };
        if (forServer)
            arguments.addArray ({ "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost" });
        return openssl (arguments);
    };

    ready = selfSigned ("one", "halvarin-one", true)
         && selfSigned ("two", "halvarin-two", true)
         && selfSigned ("ca", "halvarin-test-ca", false)
         && selfSigned ("stranger", "stranger", false)
         && openssl ({ "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                       "-subj", "/CN=scraper", "-keyout", path ("client.key"), "-out", path ("client.csr") })
         && openssl ({ "x509", "-req", "-in", path ("client.csr"), "-CA", path ("ca.pem"), "-CAkey", path ("ca.key"),
                       "-CAcreateserial", "-days", "2", "-out", path ("client.pem") });
}

juce::String basicAuth (const juce::String& user, const juce::String& password)
{
    const auto pair = user + ":" + password;
    return "Authorization: Basic " + juce::Base64::toBase64 (pair.toRawUTF8(), pair.getNumBytesAsUTF8()) + "\r\n";
}

namespace
{
    struct SslDeleter
    {
        void operator() (SSL_CTX* c) const noexcept { ::SSL_CTX_free (c); }
        void operator() (SSL* s) const noexcept     { ::SSL_free (s); }
    };

    juce::String sslFailure (const char* what)
    {
        const auto code = ::ERR_peek_last_error();
        const char* reason = ::ERR_reason_error_string (code);
        ::ERR_clear_error();
        return juce::String (what) + ": " + (reason != nullptr ? reason : "no reason");
    }

    /** OpenSSL writes with write(): a server that hung up would raise SIGPIPE in the client.
        Held for this thread only, so the server's own threads still die of one. */
    struct PipeSignalHeld
    {
        PipeSignalHeld()
        {
            sigemptyset (&pipe);
            sigaddset (&pipe, SIGPIPE);
            pthread_sigmask (SIG_BLOCK, &pipe, &previous);
        }

        ~PipeSignalHeld()
        {
            const timespec none {};
            while (sigtimedwait (&pipe, nullptr, &none) > 0) {}
            pthread_sigmask (SIG_SETMASK, &previous, nullptr);
        }

        sigset_t pipe {}, previous {};
    };

    void parseAnswer (const juce::String& text, RawAnswer& answer)
    {
        answer.head = text.upToFirstOccurrenceOf ("\r\n\r\n", false, false);
        answer.body = text.fromFirstOccurrenceOf ("\r\n\r\n", false, false);
        if (text.startsWith ("HTTP/1.1 "))
            answer.status = text.substring (9, 12).getIntValue();
        else if (answer.failure.isEmpty())
            answer.failure = "no HTTP answer";
    }
}

RawAnswer rawRequest (int port, const juce::String& method, const juce::String& path,
                      const juce::String& extraHeaders, const std::optional<TlsClient>& tls, int timeoutMs)
{
    RawAnswer answer;
    const int socket = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct Closer { int fd; ~Closer() { ::close (fd); } } const closer { socket };

    timeval timeout { timeoutMs / 1000, (timeoutMs % 1000) * 1000 };
    ::setsockopt (socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof (timeout));
    ::setsockopt (socket, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof (timeout));

    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons ((uint16_t) port);
    address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    if (::connect (socket, reinterpret_cast<const sockaddr*> (&address), sizeof (address)) != 0)
    {
        answer.failure = "cannot connect";
        return answer;
    }

    const auto request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                       + (method == "POST" ? "Content-Length: 0\r\n" : "") + extraHeaders + "\r\n";
    juce::MemoryOutputStream received;
    char buffer[16384];

    if (! tls)
    {
        if (::send (socket, request.toRawUTF8(), request.getNumBytesAsUTF8(), MSG_NOSIGNAL) != (ssize_t) request.getNumBytesAsUTF8())
            answer.failure = "cannot send";
        for (ssize_t got; (got = ::recv (socket, buffer, sizeof (buffer), 0)) > 0;)
            received.write (buffer, (size_t) got);
        parseAnswer (received.toString(), answer);
        return answer;
    }

    const PipeSignalHeld held;
    ::ERR_clear_error();
    const std::unique_ptr<SSL_CTX, SslDeleter> context (::SSL_CTX_new (::TLS_client_method()));
    if (tls->trusted != juce::File())
    {
        ::SSL_CTX_load_verify_locations (context.get(), tls->trusted.getFullPathName().toRawUTF8(), nullptr);
        ::SSL_CTX_set_verify (context.get(), SSL_VERIFY_PEER, nullptr);
    }
    if (tls->certificate != juce::File()
        && (::SSL_CTX_use_certificate_file (context.get(), tls->certificate.getFullPathName().toRawUTF8(), SSL_FILETYPE_PEM) != 1
            || ::SSL_CTX_use_PrivateKey_file (context.get(), tls->key.getFullPathName().toRawUTF8(), SSL_FILETYPE_PEM) != 1))
    {
        answer.failure = sslFailure ("client certificate");
        return answer;
    }

    const std::unique_ptr<SSL, SslDeleter> session (::SSL_new (context.get()));
    ::SSL_set_fd (session.get(), socket);
    if (::SSL_connect (session.get()) != 1)
    {
        answer.failure = sslFailure ("handshake");
        return answer;
    }

    if (auto* certificate = ::SSL_get0_peer_certificate (session.get()))
    {
        char name[256] {};
        ::X509_NAME_get_text_by_NID (::X509_get_subject_name (certificate), NID_commonName, name, sizeof (name));
        answer.serverName = name;
    }

    if (::SSL_write (session.get(), request.toRawUTF8(), (int) request.getNumBytesAsUTF8()) <= 0)
        answer.failure = sslFailure ("write");
    for (int got; (got = ::SSL_read (session.get(), buffer, sizeof (buffer))) > 0;)
        received.write (buffer, (size_t) got);
    if (answer.failure.isEmpty() && ::ERR_peek_error() != 0)
        answer.failure = sslFailure ("read");
    ::ERR_clear_error();

    parseAnswer (received.toString(), answer);
    return answer;
}
}
