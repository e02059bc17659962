#include "MetricsHttpServer.h"

#include "PrometheusExposition.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <sys/socket.h>

class MetricsHttpServer::ListenThread : public juce::Thread
{
public:
    explicit ListenThread (httplib::Server& serverToRun) : juce::Thread ("MetricsHttpServer"), server (serverToRun) {}

    void run() override { server.listen_after_bind(); }

private:
    httplib::Server& server;
};

namespace
{
    std::optional<int> parseSourceNumber (const std::string& text)
    {
        const auto value = juce::String (text);
        if (value.isEmpty() || value.length() > 9 || ! value.containsOnly ("0123456789"))
            return std::nullopt;

        const auto number = value.getIntValue();
        return number >= 1 ? std::optional<int> (number) : std::nullopt;
    }
}

MetricsHttpServer::MetricsHttpServer (ResetHandler onReset)
    : resetHandler (std::move (onReset)),
      server (std::make_unique<httplib::Server>()),
      published (std::make_shared<const std::string>())
{
    server->new_task_queue = [] { return new httplib::ThreadPool (serverThreads); };
    server->set_keep_alive_timeout (idleSeconds);
    server->set_read_timeout (idleSeconds, 0);
    server->set_write_timeout (idleSeconds, 0);
    server->set_payload_max_length (maxRequestBody);

    // The library's default adds SO_REUSEPORT, which would let a second instance share the
    // port and take half the scrapes. Only a quick restart needs to rebind.
    server->set_socket_options ([] (int socket)
    {
        const int yes = 1;
        setsockopt (socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof (yes));
    });
    installRoutes();
}

MetricsHttpServer::~MetricsHttpServer()
{
    stop();
}

bool MetricsHttpServer::start (const juce::String& host, int port)
{
    jassert (listenThread == nullptr);

    const auto bound = port == 0 ? server->bind_to_any_port (host.toStdString())
                                 : (server->bind_to_port (host.toStdString(), port) ? port : -1);
    if (bound <= 0)
    {
        lastError = "cannot listen on " + host + ":" + juce::String (port);
        return false;
    }

    boundPort = bound;
    listenThread = std::make_unique<ListenThread> (*server);
    listenThread->startThread();

    // The library's stop() does nothing until its loop has started, and the loop would then
    // wait for connections for good: started means serving.
    while (! server->is_running() && listenThread->isThreadRunning())
        juce::Thread::sleep (1);
    return true;
}

void MetricsHttpServer::stop()
{
    if (listenThread == nullptr)
        return;

    server->stop();
    shutDownConnections();
    listenThread->stopThread (-1);
    listenThread.reset();
}

void MetricsHttpServer::shutDownConnections() const
{
    // The library waits out an idle keep-alive connection before its threads can end; a
    // scraper always holds one. Shutting down (not closing) every socket accepted on our
    // port ends those waits at once and leaves each descriptor for the library to close.
    const juce::RangedDirectoryIterator descriptors (juce::File ("/proc/self/fd"), false, "*",
                                                     juce::File::findFilesAndDirectories);
    for (const auto& entry : descriptors)
    {
        const auto fd = entry.getFile().getFileName().getIntValue();
        sockaddr_storage local {}, peer {};
        socklen_t localLength = sizeof (local), peerLength = sizeof (peer);
        int type = 0;
        socklen_t typeLength = sizeof (type);

        if (getsockopt (fd, SOL_SOCKET, SO_TYPE, &type, &typeLength) != 0 || type != SOCK_STREAM
            || getsockname (fd, (sockaddr*) &local, &localLength) != 0
            || getpeername (fd, (sockaddr*) &peer, &peerLength) != 0)
            continue;

        const auto port = local.ss_family == AF_INET  ? ntohs (((const sockaddr_in&) local).sin_port)
                        : local.ss_family == AF_INET6 ? ntohs (((const sockaddr_in6&) local).sin6_port)
                        : 0;
        if (port == boundPort)
            ::shutdown (fd, SHUT_RDWR);
    }
}

void MetricsHttpServer::publish (std::string exposition)
{
    auto text = std::make_shared<const std::string> (std::move (exposition));
    const std::scoped_lock lock (publishedLock);
    published.swap (text);
}

std::shared_ptr<const std::string> MetricsHttpServer::getPublished() const
{
    const std::scoped_lock lock (publishedLock);
    return published;
}

void MetricsHttpServer::installRoutes()
{
    server->Get ("/metrics", [this] (const httplib::Request&, httplib::Response& response)
    {
        response.set_content (*getPublished(), PrometheusExposition::contentType);
    });

    server->Get ("/healthz", [] (const httplib::Request&, httplib::Response& response)
    {
        response.set_content ("ok\n", "text/plain; charset=utf-8");
    });

    // With a content reader the body is never required: "curl -X POST" sends no length.
    server->Post ("/reset", [this] (const httplib::Request& request, httplib::Response& response,
                                    const httplib::ContentReader&)
    {
        std::optional<int> number;
        if (request.has_param ("source"))
        {
            number = parseSourceNumber (request.get_param_value ("source"));
            if (! number)
            {
                response.status = 400;
                response.set_content ("source must be a source number from 1\n", "text/plain; charset=utf-8");
                return;
            }
        }

        const auto outcome = resetHandler != nullptr ? resetHandler (number) : ResetOutcome::UnknownSource;
        if (outcome == ResetOutcome::UnknownSource)
        {
            response.status = 404;
            response.set_content ("no such source\n", "text/plain; charset=utf-8");
            return;
        }
        if (outcome == ResetOutcome::Unavailable)
        {
            response.status = 503;
            response.set_content ("shutting down\n", "text/plain; charset=utf-8");
            return;
        }

        response.set_content ("reset\n", "text/plain; charset=utf-8");
    });
}
