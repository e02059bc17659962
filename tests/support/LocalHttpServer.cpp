#include "LocalHttpServer.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <limits>

namespace halvarin::test
{
namespace
{
    juce::String normalised (const juce::String& path)
    {
        return "/" + path.trimCharactersAtStart ("/");
    }

    void sendAll (int socket, const void* data, size_t size)
    {
        auto* bytes = static_cast<const char*> (data);
        while (size > 0)
        {
            const auto n = ::send (socket, bytes, size, MSG_NOSIGNAL);
            if (n <= 0)
                return;
            bytes += n;
            size -= (size_t) n;
        }
    }

    juce::String reasonPhrase (int code)
    {
        switch (code)
        {
            case 200: return "OK";
            case 403: return "Forbidden";
            case 404: return "Not Found";
            case 500: return "Internal Server Error";
            case 503: return "Service Unavailable";
            default:  return "Status";
        }
    }
}

LocalHttpServer::LocalHttpServer (const juce::File& rootFolder) : root (rootFolder)
{
    listener = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    ::setsockopt (listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof (yes));

    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    socklen_t length = sizeof (address);

    if (::bind (listener, (sockaddr*) &address, sizeof (address)) == 0 && ::listen (listener, 128) == 0
        && ::getsockname (listener, (sockaddr*) &address, &length) == 0)
        port = ntohs (address.sin_port);

    acceptThread = std::thread ([this] { acceptLoop(); });
}

LocalHttpServer::~LocalHttpServer()
{
    stopping.store (true);
    acceptThread.join();
    for (auto& c : connections)
        c.thread.join();
    ::close (listener);
    for (int client : heldClients)
        ::close (client);
}

juce::String LocalHttpServer::url (const juce::String& path) const
{
    return "http://127.0.0.1:" + juce::String (port) + normalised (path);
}

void LocalHttpServer::holdPathsContaining (const juce::String& text)
{
    const std::lock_guard<std::mutex> guard (lock);
    holdAll = text.isEmpty();
    holdText = text;
}

void LocalHttpServer::serveEverything()
{
    const std::lock_guard<std::mutex> guard (lock);
    holdAll = false;
    holdText = {};
}

void LocalHttpServer::cutBodiesOfPathsContaining (const juce::String& text, int afterBytes)
{
    const std::lock_guard<std::mutex> guard (lock);
    cutText = text;
    cutBytes = afterBytes;
}

void LocalHttpServer::setBody (const juce::String& path, const juce::String& body)
{
    setBodyProvider (path, [text = body.toStdString()] { return text; });
}

void LocalHttpServer::setBodyProvider (const juce::String& path, std::function<std::string()> provider)
{
    const std::lock_guard<std::mutex> guard (lock);
    bodies[normalised (path)] = std::move (provider);
}

void LocalHttpServer::setStatus (const juce::String& path, int code)
{
    const std::lock_guard<std::mutex> guard (lock);
    statuses[normalised (path)] = code;
}

int LocalHttpServer::requestCount (const juce::String& pathContaining) const
{
    const std::lock_guard<std::mutex> guard (lock);
    int count = 0;
    for (const auto& r : requests)
        if (r.first.contains (pathContaining))
            ++count;
    return count;
}

juce::StringArray LocalHttpServer::lastHeaders (const juce::String& path) const
{
    const std::lock_guard<std::mutex> guard (lock);
    const auto wanted = normalised (path);
    for (auto it = requests.rbegin(); it != requests.rend(); ++it)
        if (it->first == wanted)
            return it->second;
    return {};
}

void LocalHttpServer::acceptLoop()
{
    while (! stopping.load())
    {
        reapFinishedConnections();

        pollfd p { listener, POLLIN, 0 };
        if (::poll (&p, 1, 20) <= 0)
            continue;
        const int client = ::accept4 (listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;

        auto& connection = connections.emplace_back();
        connection.thread = std::thread ([this, client, &connection]
        {
            handle (client);
            connection.finished.store (true, std::memory_order_release);
        });
    }
}

void LocalHttpServer::reapFinishedConnections()
{
    for (auto it = connections.begin(); it != connections.end();)
    {
        if (it->finished.load (std::memory_order_acquire))
        {
            it->thread.join();
            it = connections.erase (it);
        }
        else
        {
            ++it;
        }
    }
}

void LocalHttpServer::hold (int client)
{
    const std::lock_guard<std::mutex> guard (lock);
    heldClients.push_back (client);
    ++held;
}

bool LocalHttpServer::readRequest (int client, juce::String& path, juce::StringArray& headers)
{
    std::string head;
    char buffer[4096];
    while (head.find ("\r\n\r\n") == std::string::npos && head.size() < 65536)
    {
        pollfd p { client, POLLIN, 0 };
        if (::poll (&p, 1, 2000) <= 0)
            break;
        const auto n = ::recv (client, buffer, sizeof (buffer), 0);
        if (n <= 0)
            break;
        head.append (buffer, (size_t) n);
    }
    if (head.empty())
        return false;

    headers = juce::StringArray::fromLines (juce::String (head));
    headers.removeEmptyStrings();
    path = headers[0].fromFirstOccurrenceOf (" ", false, false).upToFirstOccurrenceOf (" ", false, false)
                     .upToFirstOccurrenceOf ("?", false, false);
    headers.remove (0);
    return true;
}

void LocalHttpServer::handle (int client)
{
    switch (mode.load (std::memory_order_relaxed))
    {
        case Mode::drop:
        {
            const std::lock_guard<std::mutex> guard (lock);
            requests.emplace_back();
            ::close (client);
            return;
        }
        case Mode::hold:
        {
            { const std::lock_guard<std::mutex> guard (lock); requests.emplace_back(); }
            hold (client);
            return;
        }
        case Mode::serve:
            break;
    }

    const bool raw = rawTcp.load (std::memory_order_relaxed);
    juce::String path = "/stream";
    juce::StringArray headers;
    if (! raw && ! readRequest (client, path, headers))
    {
        { const std::lock_guard<std::mutex> guard (lock); requests.emplace_back(); }
        ::close (client);
        return;
    }

    bool holdIt = false;
    std::function<std::string()> provider;
    int status = 0;
    size_t cutAfter = std::numeric_limits<size_t>::max();
    {
        const std::lock_guard<std::mutex> guard (lock);
        requests.emplace_back (path, headers);
        holdIt = holdAll || (holdText.isNotEmpty() && path.contains (holdText));
        if (auto it = bodies.find (path); it != bodies.end())
            provider = it->second;
        if (auto it = statuses.find (path); it != statuses.end())
            status = it->second;
        if (cutBytes >= 0 && (cutText.isEmpty() || path.contains (cutText)))
            cutAfter = (size_t) cutBytes;
    }

    if (holdIt)
    {
        hold (client);   // never answered; closed when the server goes
        return;
    }

    juce::MemoryBlock body;
    bool found = provider != nullptr;
    if (found)
    {
        const auto text = provider();
        body.append (text.data(), text.size());
    }
    else
    {
        const auto file = root.getChildFile (juce::URL::removeEscapeChars (path.trimCharactersAtStart ("/")));
        found = path.length() > 1 && file.existsAsFile() && file.isAChildOf (root) && file.loadFileAsData (body);
    }

    if (status == 0)
        status = found ? 200 : 404;

    std::string head;
    if (! raw)
        head = ("HTTP/1.1 " + juce::String (status) + " " + reasonPhrase (status) + "\r\n"
                + "Content-Type: application/octet-stream\r\n").toStdString();
    sendBody (client, head, body, cutAfter);
}

void LocalHttpServer::sendBody (int client, const std::string& head, const juce::MemoryBlock& body, size_t cutAfter)
{
    // The full length is announced either way: a cut body is one the client sees end early.
    const auto sendable = std::min (body.getSize(), cutAfter);
    const int rate = pacing.load (std::memory_order_relaxed);
    if (rate <= 0)
    {
        std::string header = head;
        if (! header.empty())
            header += "Content-Length: " + std::to_string (body.getSize()) + "\r\nConnection: close\r\n\r\n";
        sendAll (client, header.data(), header.size());
        sendAll (client, body.getData(), sendable);
        ::shutdown (client, SHUT_WR);
        ::close (client);
        return;
    }

    if (! head.empty())
    {
        const auto header = head + "Connection: close\r\n\r\n";
        sendAll (client, header.data(), header.size());
    }

    constexpr size_t chunk = 2048;
    const auto start = std::chrono::steady_clock::now();
    for (size_t sent = 0; sent < sendable && mode.load() == Mode::serve && ! stopping.load(); sent += chunk)
    {
        std::this_thread::sleep_until (start + std::chrono::microseconds ((int64_t) sent * 1000000 / rate));
        sendAll (client, static_cast<const char*> (body.getData()) + sent, std::min (chunk, sendable - sent));
    }

    if (mode.load() == Mode::hold && ! stopping.load())
        hold (client);
    else
        ::close (client);
}
}
