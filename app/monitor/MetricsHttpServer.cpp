#include "MetricsHttpServer.h"

#include "BasicAuth.h"
#include "PrometheusExposition.h"
#include "streaming/UniqueFd.h"
#include "WebConfig.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace
{
    using Clock = std::chrono::steady_clock;

    /** The one place where a connection's bytes come and go: the socket itself, or a TLS session over it. */
    class ByteStream
    {
    public:
        enum class Status { Moved, WouldBlock, Ended };
        struct Result { Status status; size_t bytes = 0; };

        virtual ~ByteStream() = default;
        virtual Result read (char* into, size_t size) = 0;
        virtual Result write (const char* from, size_t size) = 0;

        /** Sends the end of the output (the reading side stays open). */
        virtual void endOutput() = 0;

        /** What the stream needs of the socket beyond what the connection's state asks for. */
        virtual short extraEvents() const noexcept      { return 0; }

        /** Input read from the socket already, which no poll would announce. */
        virtual bool hasBufferedInput() const noexcept  { return false; }

        /** False while a handshake is under way. */
        virtual bool isEstablished() const noexcept     { return true; }
    };

    class PlainSocketStream final : public ByteStream
    {
    public:
        explicit PlainSocketStream (int socketToUse) noexcept : socket (socketToUse) {}

        Result read (char* into, size_t size) override
        {
            const auto got = ::recv (socket, into, size, 0);
            if (got > 0)
                return { Status::Moved, (size_t) got };
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                return { Status::WouldBlock };
            return { Status::Ended };
        }

        Result write (const char* from, size_t size) override
        {
            const auto sent = ::send (socket, from, size, MSG_NOSIGNAL);
            if (sent >= 0)
                return { Status::Moved, (size_t) sent };
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                return { Status::WouldBlock };
            return { Status::Ended };
        }

        void endOutput() override
        {
            ::shutdown (socket, SHUT_WR);
        }

    private:
        int socket;
    };

    //==============================================================================
    /** OpenSSL's own socket BIO writes with write(), which raises SIGPIPE when the client has
        gone; this one sends with MSG_NOSIGNAL, as the plain stream does. */
    namespace SocketBio
    {
        int socketOf (BIO* bio) noexcept   { return (int) reinterpret_cast<std::intptr_t> (::BIO_get_data (bio)); }

        int write (BIO* bio, const char* from, int size)
        {
            ::BIO_clear_retry_flags (bio);
            const auto sent = ::send (socketOf (bio), from, (size_t) size, MSG_NOSIGNAL);
            if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                ::BIO_set_retry_write (bio);
            return (int) sent;
        }

        int read (BIO* bio, char* into, int size)
        {
            ::BIO_clear_retry_flags (bio);
            const auto got = ::recv (socketOf (bio), into, (size_t) size, 0);
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                ::BIO_set_retry_read (bio);
            return (int) got;
        }

        long control (BIO*, int command, long, void*)
        {
            return command == BIO_CTRL_FLUSH ? 1 : 0;
        }

        const BIO_METHOD* method()
        {
            struct Deleter { void operator() (BIO_METHOD* m) const noexcept { ::BIO_meth_free (m); } };
            static const std::unique_ptr<BIO_METHOD, Deleter> shared = []
            {
                std::unique_ptr<BIO_METHOD, Deleter> made (::BIO_meth_new (::BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "halvarin socket"));
                if (made != nullptr)
                {
                    ::BIO_meth_set_write (made.get(), write);
                    ::BIO_meth_set_read (made.get(), read);
                    ::BIO_meth_set_ctrl (made.get(), control);
                }
                return made;
            }();
            return shared.get();
        }
    }

    /** A server-side TLS session on a non-blocking socket: the handshake goes on inside the
        reads and writes, never waiting, so the event loop serves it like any other client. */
    class TlsSocketStream final : public ByteStream
    {
    public:
        /** Null when OpenSSL cannot set up a session. */
        static std::unique_ptr<TlsSocketStream> create (SSL_CTX* context, int socket)
        {
            std::unique_ptr<SSL, decltype (&::SSL_free)> session (::SSL_new (context), &::SSL_free);
            BIO* const bio = SocketBio::method() != nullptr ? ::BIO_new (SocketBio::method()) : nullptr;
            if (session == nullptr || bio == nullptr)
            {
                ::BIO_free (bio);
                ::ERR_clear_error();
                return nullptr;
            }

            ::BIO_set_data (bio, reinterpret_cast<void*> ((std::intptr_t) socket));
            ::BIO_set_init (bio, 1);
            ::SSL_set_bio (session.get(), bio, bio);
            ::SSL_set_accept_state (session.get());
            return std::unique_ptr<TlsSocketStream> (new TlsSocketStream (std::move (session), socket));
        }

        Result read (char* into, size_t size) override
        {
            ::ERR_clear_error();
            size_t got = 0;
            const auto done = ::SSL_read_ex (session.get(), into, size, &got);
            return done == 1 ? moved (got) : failed (done);
        }

        Result write (const char* from, size_t size) override
        {
            ::ERR_clear_error();
            size_t sent = 0;
            const auto done = ::SSL_write_ex (session.get(), from, size, &sent);
            return done == 1 ? moved (sent) : failed (done);
        }

        void endOutput() override
        {
            if (::SSL_is_init_finished (session.get()) == 1)
            {
                ::ERR_clear_error();
                ::SSL_shutdown (session.get());   // the close_notify, if the socket takes it now
                ::ERR_clear_error();
            }
            ::shutdown (socket, SHUT_WR);
        }

        short extraEvents() const noexcept override      { return wanted; }
        bool hasBufferedInput() const noexcept override  { return ::SSL_pending (session.get()) > 0; }
        bool isEstablished() const noexcept override     { return ::SSL_is_init_finished (session.get()) == 1; }

    private:
        TlsSocketStream (std::unique_ptr<SSL, decltype (&::SSL_free)> s, int socketToUse)
            : session (std::move (s)), socket (socketToUse) {}

        Result moved (size_t bytes) noexcept
        {
            wanted = 0;
            return { Status::Moved, bytes };
        }

        Result failed (int done)
        {
            // A read may need to write (the handshake's answers) and a write to read.
            const auto error = ::SSL_get_error (session.get(), done);
            wanted = error == SSL_ERROR_WANT_READ ? POLLIN : error == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
            if (wanted != 0)
                return { Status::WouldBlock };

            ::ERR_clear_error();
            return { Status::Ended };
        }

        std::unique_ptr<SSL, decltype (&::SSL_free)> session;
        int socket;
        short wanted = 0;
    };

    std::optional<int> parseSourceNumber (std::string_view text)
    {
        if (text.empty() || text.size() > 9 || ! std::all_of (text.begin(), text.end(), [] (char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;

        const auto number = std::stoi (std::string (text));
        return number >= 1 ? std::optional<int> (number) : std::nullopt;
    }

    bool equalsIgnoringCase (std::string_view a, std::string_view b)
    {
        return a.size() == b.size()
            && std::equal (a.begin(), a.end(), b.begin(), [] (char x, char y) { return std::tolower ((unsigned char) x) == std::tolower ((unsigned char) y); });
    }

    std::string_view trim (std::string_view text)
    {
        while (! text.empty() && (text.front() == ' ' || text.front() == '\t'))  text.remove_prefix (1);
        while (! text.empty() && (text.back() == ' ' || text.back() == '\t'))    text.remove_suffix (1);
        return text;
    }

    const char* reasonOf (int status)
    {
        switch (status)
        {
            case 200: return "OK";
            case 400: return "Bad Request";
            case 401: return "Unauthorized";
            case 403: return "Forbidden";
            case 404: return "Not Found";
            case 405: return "Method Not Allowed";
            case 408: return "Request Timeout";
            case 411: return "Length Required";
            case 413: return "Content Too Large";
            case 431: return "Request Header Fields Too Large";
            case 503: return "Service Unavailable";
            default:  return "Error";
        }
    }

    constexpr std::string_view plainText = "text/plain; charset=utf-8";

    /** A request head as far as this server cares. */
    struct Request
    {
        std::string_view method, path, query;
        std::string_view authorization;
        bool keepAlive = true;
        bool hasOrigin = false;
        size_t contentLength = 0;
    };

    struct HeadOutcome
    {
        enum class Kind { Incomplete, Complete, Refused };
        Kind kind = Kind::Incomplete;
        int status = 0;          // Refused: the answer before closing
        size_t headBytes = 0;    // Complete: the head with its empty line
    };

    HeadOutcome parseHead (std::string_view input, const MetricsHttpServer::Limits& limits, Request& request)
    {
        using Kind = HeadOutcome::Kind;
        const auto end = input.find ("\r\n\r\n");
        const auto head = input.substr (0, end);

        // Counted before the head is whole, so a client cannot make it wait for more.
        const auto complete = end != std::string_view::npos;
        if ((complete ? end + 4 : input.size()) > limits.maxHeadBytes
            || std::count (head.begin(), head.end(), '\n') > limits.maxHeaders + (complete ? 0 : 1))
            return { Kind::Refused, 431 };
        if (end == std::string_view::npos)
            return {};

        const auto lineEnd = std::min (head.find ("\r\n"), head.size());
        const auto requestLine = head.substr (0, lineEnd);
        const auto firstSpace = requestLine.find (' ');
        const auto secondSpace = requestLine.find (' ', firstSpace + 1);
        if (firstSpace == 0 || firstSpace == std::string_view::npos || secondSpace == std::string_view::npos)
            return { Kind::Refused, 400 };

        request.method = requestLine.substr (0, firstSpace);
        const auto target = requestLine.substr (firstSpace + 1, secondSpace - firstSpace - 1);
        const auto version = requestLine.substr (secondSpace + 1);
        if (target.empty() || target.front() != '/' || (version != "HTTP/1.1" && version != "HTTP/1.0"))
            return { Kind::Refused, 400 };

        const auto question = target.find ('?');
        request.path = target.substr (0, question);
        request.query = question == std::string_view::npos ? std::string_view() : target.substr (question + 1);
        request.keepAlive = version == "HTTP/1.1";

        std::optional<size_t> contentLength;
        for (auto rest = head.substr (std::min (lineEnd + 2, head.size())); ! rest.empty();)
        {
            const auto next = std::min (rest.find ("\r\n"), rest.size());
            const auto line = rest.substr (0, next);
            rest.remove_prefix (std::min (next + 2, rest.size()));

            const auto colon = line.find (':');
            if (colon == 0 || colon == std::string_view::npos)
                return { Kind::Refused, 400 };
            const auto name = line.substr (0, colon);
            const auto value = trim (line.substr (colon + 1));
            // Whitespace in a name or a folded line could be read otherwise by a proxy in front.
            if (name.find_first_of (" \t") != std::string_view::npos)
                return { Kind::Refused, 400 };

            if (equalsIgnoringCase (name, "content-length"))
            {
                if (value.empty() || value.size() > 18 || ! std::all_of (value.begin(), value.end(), [] (char c) { return c >= '0' && c <= '9'; }))
                    return { Kind::Refused, 400 };
                const auto length = (size_t) std::stoull (std::string (value));
                if (contentLength.has_value() && *contentLength != length)
                    return { Kind::Refused, 400 };
                contentLength = length;
            }
            else if (equalsIgnoringCase (name, "transfer-encoding"))
            {
                // No request here needs a body of unknown length.
                return { Kind::Refused, 411 };
            }
            else if (equalsIgnoringCase (name, "connection"))
            {
                for (auto tokens = value; ! tokens.empty();)
                {
                    const auto comma = std::min (tokens.find (','), tokens.size());
                    const auto token = trim (tokens.substr (0, comma));
                    tokens.remove_prefix (std::min (comma + 1, tokens.size()));
                    if (equalsIgnoringCase (token, "close"))
                        request.keepAlive = false;
                    else if (equalsIgnoringCase (token, "keep-alive") && version == "HTTP/1.0")
                        request.keepAlive = true;
                }
            }
            else if (equalsIgnoringCase (name, "origin"))
            {
                request.hasOrigin = true;
            }
            else if (equalsIgnoringCase (name, "authorization"))
            {
                // Two could be read differently by a proxy in front.
                if (! request.authorization.empty())
                    return { Kind::Refused, 400 };
                request.authorization = value;
            }
        }

        request.contentLength = contentLength.value_or (0);
        if (request.contentLength > MetricsHttpServer::maxRequestBody)
            return { Kind::Refused, 413 };

        return { Kind::Complete, 0, end + 4 };
    }

    /** The value of the first "name=" in a query, or none. */
    std::optional<std::string_view> queryValue (std::string_view query, std::string_view name)
    {
        while (! query.empty())
        {
            const auto amp = std::min (query.find ('&'), query.size());
            const auto pair = query.substr (0, amp);
            query.remove_prefix (std::min (amp + 1, query.size()));

            const auto equals = pair.find ('=');
            if (pair.substr (0, equals) == name)
                return equals == std::string_view::npos ? std::string_view() : pair.substr (equals + 1);
        }
        return std::nullopt;
    }
}

//==============================================================================
class MetricsHttpServer::EventLoop
{
public:
    EventLoop (MetricsHttpServer& ownerToServe, UniqueFd listening, UniqueFd wake)
        : owner (ownerToServe), limits (ownerToServe.limits),
          listenSocket (std::move (listening)), wakeEvent (std::move (wake))
    {
    }

    ~EventLoop()
    {
        owner.connectionCount.store (0, std::memory_order_relaxed);
    }

    void wake() const noexcept
    {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write (wakeEvent.get(), &one, sizeof (one));
    }

    void run()
    {
        std::vector<pollfd> polled;
        while (! owner.stopping.load (std::memory_order_acquire))
        {
            const auto now = Clock::now();
            polled.clear();
            polled.push_back ({ wakeEvent.get(), POLLIN, 0 });
            polled.push_back ({ now >= listenPausedUntil ? listenSocket.get() : -1, POLLIN, 0 });
            bool buffered = false;
            for (const auto& connection : connections)
            {
                // Left out while nothing is wanted of it, or a hang-up would wake the loop without end.
                const auto events = eventsFor (*connection);
                polled.push_back ({ events != 0 ? connection->socket.get() : -1, events, 0 });
                buffered = buffered || hasUnreadInput (*connection);
            }

            ::poll (polled.data(), (nfds_t) polled.size(), buffered ? 0 : waitMs (now));
            if (owner.stopping.load (std::memory_order_acquire))
                break;

            if (polled[0].revents != 0)
            {
                answerFinishedResets();
                answerFinishedChecks();
            }

            // Only those that were polled: accepted ones are appended after them.
            const auto polledConnections = polled.size() - 2;
            for (size_t i = 0; i < polledConnections; ++i)
                if (polled[i + 2].revents != 0 || hasUnreadInput (*connections[i]))
                    serve (*connections[i], polled[i + 2].revents);

            closeExpired();
            removeClosed();

            if (polled[1].revents != 0)
                acceptNew();

            owner.connectionCount.store ((int) connections.size(), std::memory_order_relaxed);
        }

        for (auto& connection : connections)
            ::shutdown (connection->socket.get(), SHUT_RDWR);
    }

private:
    enum class State { Idle, Reading, Writing, AwaitingReset, AwaitingPasswordCheck, Lingering, Closed };

    struct Chunk
    {
        std::string owned;
        std::shared_ptr<const std::string> shared;   // a published exposition, not copied per scrape

        std::string_view view() const   { return shared != nullptr ? std::string_view (*shared) : std::string_view (owned); }
    };

    struct Connection
    {
        Connection (UniqueFd s, std::unique_ptr<ByteStream> streamToUse, std::uint64_t idToUse)
            : socket (std::move (s)), stream (std::move (streamToUse)), id (idToUse) {}

        UniqueFd socket;
        std::unique_ptr<ByteStream> stream;
        std::uint64_t id;
        State state = State::Idle;
        Clock::time_point since = Clock::now();   // when the state began; for Writing, the last progress
        std::string input;
        std::deque<Chunk> output;
        size_t outputOffset = 0;
        int requests = 0;
        bool closeAfterOutput = false;
        bool inputEnded = false;   // the client sent all it will; what it asked is still answered
        std::optional<PasswordChecks::Verdict> passwordVerdict;   // a finished check, for the request it held up
    };

    bool wantsInput (const Connection& c) const
    {
        return (c.state == State::Idle || c.state == State::Reading)
            && ! c.inputEnded && c.input.size() < limits.maxHeadBytes + maxRequestBody;
    }

    /** Decrypted input waits in the TLS session, where poll cannot see it. */
    bool hasUnreadInput (const Connection& c) const
    {
        return wantsInput (c) && c.stream->hasBufferedInput();
    }

    short eventsFor (const Connection& c) const
    {
        switch (c.state)
        {
            case State::Idle:
            case State::Reading:   return wantsInput (c) ? (short) (POLLIN | c.stream->extraEvents()) : 0;
            case State::Writing:   return (short) (POLLOUT | c.stream->extraEvents());
            case State::Lingering: return (short) (POLLIN | c.stream->extraEvents());
            case State::AwaitingReset:
            case State::AwaitingPasswordCheck:
            case State::Closed:    return 0;
        }
        return 0;
    }

    std::optional<Clock::time_point> deadlineOf (const Connection& c) const
    {
        using std::chrono::milliseconds;
        switch (c.state)
        {
            case State::Idle:      return c.since + milliseconds (limits.idleMs);
            case State::Reading:   return c.since + milliseconds (limits.requestMs);
            case State::Writing:   return c.since + milliseconds (limits.writeStallMs);
            case State::Lingering: return c.since + milliseconds (lingerMs);
            case State::AwaitingReset:
            case State::AwaitingPasswordCheck:
            case State::Closed:    return std::nullopt;
        }
        return std::nullopt;
    }

    int waitMs (Clock::time_point now) const
    {
        auto soonest = now + std::chrono::milliseconds (1000);
        if (now < listenPausedUntil)
            soonest = std::min (soonest, listenPausedUntil);
        for (const auto& connection : connections)
            if (const auto deadline = deadlineOf (*connection))
                soonest = std::min (soonest, *deadline);

        const auto ms = std::chrono::ceil<std::chrono::milliseconds> (soonest - now).count();
        return (int) std::max<decltype (ms)> (ms, 0);
    }

    //==============================================================================
    void acceptNew()
    {
        // A bounded batch, so a flood of connections cannot starve those already open.
        for (int batch = 0; batch < 64; ++batch)
        {
            UniqueFd accepted { ::accept4 (listenSocket.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC) };
            if (! accepted.isValid())
            {
                if (errno == EINTR || errno == ECONNABORTED)
                    continue;
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                {
                    // Out of descriptors: make room from the least useful, else retry a little later
                    // rather than spin on a listening socket that stays readable.
                    if (evictOldest())
                        continue;
                    listenPausedUntil = Clock::now() + std::chrono::milliseconds (100);
                }
                return;
            }

            if ((int) connections.size() >= limits.maxConnections && ! evictOldest())
                continue;   // every slot is answering: this one is closed unserved

            // Responses go out as head and body: without this the body would wait for an ACK.
            const int yes = 1;
            ::setsockopt (accepted.get(), IPPROTO_TCP, TCP_NODELAY, &yes, sizeof (yes));

            // The configuration as it is now: one loaded later applies to the connections after it.
            std::unique_ptr<ByteStream> stream;
            const auto config = owner.getWebConfig();
            if (auto* tlsContext = config != nullptr ? config->getTlsContext() : nullptr)
                stream = TlsSocketStream::create (tlsContext, accepted.get());
            else
                stream = std::make_unique<PlainSocketStream> (accepted.get());
            if (stream == nullptr)
                continue;

            const bool handshaking = ! stream->isEstablished();
            auto& connection = *connections.emplace_back (std::make_unique<Connection> (std::move (accepted), std::move (stream), nextId++));
            // The handshake is part of the first request, and under its deadline.
            if (handshaking)
                connection.state = State::Reading;
        }
    }

    /** Closes the connection that has waited longest without a request to answer. */
    bool evictOldest()
    {
        const auto evictable = [] (const auto& c) { return c->state == State::Idle || c->state == State::Reading || c->state == State::Lingering; };
        auto oldest = connections.end();
        for (auto it = connections.begin(); it != connections.end(); ++it)
            if (evictable (*it) && (oldest == connections.end() || (*it)->since < (*oldest)->since))
                oldest = it;

        if (oldest == connections.end())
            return false;

        connections.erase (oldest);
        return true;
    }

    void closeExpired()
    {
        const auto now = Clock::now();
        for (auto& connection : connections)
        {
            const auto deadline = deadlineOf (*connection);
            if (! deadline || now < *deadline)
                continue;

            if (connection->state == State::Reading && connection->stream->isEstablished())
            {
                respond (*connection, 408, plainText, "the request took too long\n", false);
                advance (*connection);
            }
            else
            {
                connection->state = State::Closed;
            }
        }
    }

    void removeClosed()
    {
        std::erase_if (connections, [] (const auto& c) { return c->state == State::Closed; });
    }

    //==============================================================================
    void serve (Connection& c, short revents)
    {
        if ((revents & (POLLERR | POLLNVAL)) != 0)
        {
            c.state = State::Closed;
            return;
        }

        if (c.state == State::Lingering)
        {
            discardInput (c);
            return;
        }

        // Any event: a TLS session may have waited for the socket to take its handshake.
        if (c.state == State::Idle || c.state == State::Reading)
            if (! readInput (c))
                return;

        advance (c);
    }

    /** False when the connection ended. */
    bool readInput (Connection& c)
    {
        char buffer[16384];
        while (c.input.size() < limits.maxHeadBytes + maxRequestBody)
        {
            const auto result = c.stream->read (buffer, sizeof (buffer));
            if (result.status == ByteStream::Status::WouldBlock)
                break;
            if (result.status == ByteStream::Status::Ended)
            {
                c.inputEnded = true;
                if (c.input.empty())
                    c.state = State::Closed;
                return ! c.input.empty();
            }

            // The request's time runs from its first byte, not from each one.
            if (c.state == State::Idle)
            {
                c.state = State::Reading;
                c.since = Clock::now();
            }
            c.input.append (buffer, result.bytes);
        }
        return true;
    }

    void discardInput (Connection& c)
    {
        char buffer[4096];
        for (;;)
        {
            const auto result = c.stream->read (buffer, sizeof (buffer));
            if (result.status == ByteStream::Status::WouldBlock)
                return;
            if (result.status == ByteStream::Status::Ended)
            {
                c.state = State::Closed;
                return;
            }
        }
    }

    /** Answers what has come in, in order, as far as the client takes the answers. */
    void advance (Connection& c)
    {
        for (;;)
        {
            if (c.state == State::Writing)
            {
                if (! flush (c))
                    return;

                if (c.closeAfterOutput)
                {
                    // Closing with unread input would reset the connection and could lose the
                    // answer on its way: finish sending, then read what is left for a while.
                    c.stream->endOutput();
                    c.state = State::Lingering;
                    c.since = Clock::now();
                    discardInput (c);
                    return;
                }
                c.state = State::Idle;
                c.since = Clock::now();
            }

            if (c.state != State::Idle && c.state != State::Reading)
                return;

            // Stray line ends between requests are allowed.
            const auto blank = c.input.find_first_not_of ("\r\n");
            c.input.erase (0, blank == std::string::npos ? c.input.size() : blank);
            if (c.input.empty())
            {
                if (c.inputEnded)
                    c.state = State::Closed;
                return;
            }

            if (c.state == State::Idle)
            {
                c.state = State::Reading;
                c.since = Clock::now();
            }

            Request request;
            const auto head = parseHead (c.input, limits, request);
            if (head.kind == HeadOutcome::Kind::Incomplete || (head.kind == HeadOutcome::Kind::Complete && c.input.size() < head.headBytes + request.contentLength))
            {
                if (c.inputEnded)
                    c.state = State::Closed;
                return;
            }
            if (head.kind == HeadOutcome::Kind::Refused)
            {
                respond (c, head.status, plainText, std::string (reasonOf (head.status)) + "\n", false);
                continue;
            }
            const bool keepAlive = request.keepAlive && ! c.inputEnded && c.requests + 1 < limits.maxRequestsPerConnection;
            const auto access = authorise (c, request, keepAlive);
            if (access == Access::waiting)
                return;   // the request stays in the input, to be read again when the check is done

            ++c.requests;
            if (access == Access::allowed)
                route (c, request, keepAlive);
            c.input.erase (0, head.headBytes + request.contentLength);
        }
    }

    /** False while output waits (or the connection ended). */
    bool flush (Connection& c)
    {
        while (! c.output.empty())
        {
            const auto text = c.output.front().view();
            if (c.outputOffset < text.size())
            {
                const auto result = c.stream->write (text.data() + c.outputOffset, text.size() - c.outputOffset);
                if (result.status == ByteStream::Status::Ended)
                {
                    c.state = State::Closed;
                    return false;
                }
                if (result.status == ByteStream::Status::WouldBlock)
                    return false;

                c.outputOffset += result.bytes;
                c.since = Clock::now();
                continue;
            }

            c.output.pop_front();
            c.outputOffset = 0;
        }
        return true;
    }

    void route (Connection& c, const Request& request, bool keepAlive)
    {
        const bool isHead = request.method == "HEAD";
        const bool isRead = request.method == "GET" || isHead;

        if (request.path == "/metrics" || request.path == "/healthz")
        {
            if (! isRead)
                return respond (c, 405, plainText, "use GET\n", keepAlive, "Allow: GET, HEAD\r\n");

            const bool metrics = request.path == "/metrics";
            auto body = metrics ? owner.getPublished() : healthBody;
            const auto type = metrics ? std::string_view (PrometheusExposition::contentType) : plainText;
            c.output.push_back ({ headOf (200, type, body->size(), keepAlive), nullptr });
            if (! isHead)
                c.output.push_back ({ {}, std::move (body) });
            startWriting (c, keepAlive);
            return;
        }

        if (request.path != "/reset")
            return respond (c, 404, plainText, "not found\n", keepAlive);
        if (request.method != "POST")
            return respond (c, 405, plainText, "use POST\n", keepAlive, "Allow: POST\r\n");
        if (! owner.resetEnabled)
            return respond (c, 403, plainText, "resets are off: start the monitor with --enable-reset\n", keepAlive);
        // A browser names the page that sent it; no scraper or operator's tool does.
        if (request.hasOrigin)
            return respond (c, 403, plainText, "resets are not taken from web pages\n", keepAlive);

        std::optional<int> number;
        if (const auto source = queryValue (request.query, "source"))
        {
            number = parseSourceNumber (*source);
            if (! number)
                return respond (c, 400, plainText, "source must be a source number from 1\n", keepAlive);
        }

        if (! owner.queueReset ({ c.id, number }))
            return respond (c, 503, plainText, "too many resets waiting\n", keepAlive);

        c.state = State::AwaitingReset;
        c.closeAfterOutput = ! keepAlive;
    }

    enum class Access { allowed, answered, waiting };

    /** Asks for the password when the configuration has users: every path, whatever the method. */
    Access authorise (Connection& c, const Request& request, bool keepAlive)
    {
        const auto config = owner.getWebConfig();
        if (config == nullptr || ! config->asksForPassword())
            return Access::allowed;

        auto verdict = std::exchange (c.passwordVerdict, std::nullopt);
        if (! verdict)
        {
            const auto credentials = BasicAuth::parseAuthorization (request.authorization);
            verdict = credentials ? owner.passwordChecks->check (c.id, *credentials, config->getUsers())
                                  : PasswordChecks::Verdict::denied;
        }

        switch (*verdict)
        {
            case PasswordChecks::Verdict::granted:
                return Access::allowed;
            case PasswordChecks::Verdict::pending:
                c.state = State::AwaitingPasswordCheck;
                return Access::waiting;
            case PasswordChecks::Verdict::busy:
                respond (c, 503, plainText, "too many password checks waiting\n", keepAlive, "Retry-After: 1\r\n");
                return Access::answered;
            case PasswordChecks::Verdict::denied:
                break;
        }
        respond (c, 401, plainText, "unauthorized\n", keepAlive, "WWW-Authenticate: Basic realm=\"Halvarin\"\r\n");
        return Access::answered;
    }

    void answerFinishedChecks()
    {
        for (const auto& finished : owner.passwordChecks->takeFinished())
        {
            const auto it = std::find_if (connections.begin(), connections.end(),
                                          [&] (const auto& c) { return c->id == finished.ticket; });
            if (it == connections.end() || (*it)->state != State::AwaitingPasswordCheck)
                continue;   // the client went, or was evicted

            auto& c = **it;
            c.passwordVerdict = finished.verdict;
            c.state = State::Reading;
            advance (c);
        }
    }

    void answerFinishedResets()
    {
        std::uint64_t count = 0;
        [[maybe_unused]] const auto got = ::read (wakeEvent.get(), &count, sizeof (count));

        for (auto& finished : owner.takeFinishedResets())
        {
            const auto it = std::find_if (connections.begin(), connections.end(),
                                          [&] (const auto& c) { return c->id == finished.connection; });
            if (it == connections.end())
                continue;   // the client went, or was evicted

            auto& c = **it;
            c.state = State::Reading;
            respond (c, finished.status, plainText, std::move (finished.body), ! c.closeAfterOutput);
            advance (c);
        }
    }

    void respond (Connection& c, int status, std::string_view type, std::string body, bool keepAlive,
                  std::string_view extraHeaders = {})
    {
        c.output.push_back ({ headOf (status, type, body.size(), keepAlive, extraHeaders) + body, nullptr });
        startWriting (c, keepAlive);
    }

    static void startWriting (Connection& c, bool keepAlive)
    {
        c.state = State::Writing;
        c.since = Clock::now();
        c.closeAfterOutput = ! keepAlive;
    }

    static std::string headOf (int status, std::string_view type, size_t length, bool keepAlive,
                               std::string_view extraHeaders = {})
    {
        std::string head = "HTTP/1.1 " + std::to_string (status) + " " + reasonOf (status) + "\r\n";
        head += "Content-Type: ";
        head += type;
        head += "\r\nContent-Length: " + std::to_string (length) + "\r\n";
        head += keepAlive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
        head += extraHeaders;
        head += "\r\n";
        return head;
    }

    static constexpr int lingerMs = 1000;

    MetricsHttpServer& owner;
    const Limits& limits;
    UniqueFd listenSocket, wakeEvent;
    std::vector<std::unique_ptr<Connection>> connections;
    std::uint64_t nextId = 1;
    Clock::time_point listenPausedUntil {};
    const std::shared_ptr<const std::string> healthBody = std::make_shared<const std::string> ("ok\n");

    JUCE_DECLARE_NON_COPYABLE (EventLoop)
};

//==============================================================================
MetricsHttpServer::MetricsHttpServer (ResetHandler onReset)
    : MetricsHttpServer (std::move (onReset), Limits {})
{
}

MetricsHttpServer::MetricsHttpServer (ResetHandler onReset, Limits limitsToUse)
    : resetHandler (std::move (onReset)),
      limits (limitsToUse),
      published (std::make_shared<const std::string>())
{
}

MetricsHttpServer::~MetricsHttpServer()
{
    stop();
}

bool MetricsHttpServer::start (const juce::String& host, int port)
{
    jassert (loop == nullptr);
    lastError = "cannot listen on " + host + ":" + juce::String (port);

    addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    const auto hostName = host.isEmpty() ? juce::String ("0.0.0.0") : host;
    if (const auto failed = ::getaddrinfo (hostName.toRawUTF8(), juce::String (port).toRawUTF8(), &hints, &found); failed != 0)
    {
        lastError << ": " << ::gai_strerror (failed);
        return false;
    }
    const std::unique_ptr<addrinfo, decltype (&::freeaddrinfo)> addresses (found, &::freeaddrinfo);

    UniqueFd listening;
    for (auto* address = found; address != nullptr && ! listening.isValid(); address = address->ai_next)
    {
        UniqueFd candidate { ::socket (address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, address->ai_protocol) };
        if (! candidate.isValid())
            continue;

        // A quick restart must rebind; SO_REUSEPORT is left out, as it would let a second
        // instance share the port and take half the scrapes.
        const int yes = 1;
        ::setsockopt (candidate.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof (yes));
        if (::bind (candidate.get(), address->ai_addr, address->ai_addrlen) == 0 && ::listen (candidate.get(), SOMAXCONN) == 0)
            listening = std::move (candidate);
        else
            lastError = "cannot listen on " + host + ":" + juce::String (port) + ": " + juce::String (std::strerror (errno));
    }
    if (! listening.isValid())
        return false;

    sockaddr_storage local {};
    socklen_t localLength = sizeof (local);
    ::getsockname (listening.get(), reinterpret_cast<sockaddr*> (&local), &localLength);
    const auto bound = local.ss_family == AF_INET6 ? ntohs (reinterpret_cast<const sockaddr_in6&> (local).sin6_port)
                                                    : ntohs (reinterpret_cast<const sockaddr_in&> (local).sin_port);

    UniqueFd wake { ::eventfd (0, EFD_NONBLOCK | EFD_CLOEXEC) };
    if (! wake.isValid())
    {
        lastError = "cannot start the HTTP server: " + juce::String (std::strerror (errno));
        return false;
    }

    lastError.clear();
    boundPort = bound;
    passwordChecks = std::make_unique<PasswordChecks> (PasswordChecks::Limits { limits.passwordThreads, limits.maxQueuedPasswordChecks,
                                                                                limits.passwordRememberMs },
                                                       [this] { wakeLoop(); });
    loop = std::make_unique<EventLoop> (*this, std::move (listening), std::move (wake));
    loopThread = std::thread ([this] { loop->run(); });
    for (int i = 0; i < std::max (limits.resetThreads, 1); ++i)
        resetThreads.emplace_back ([this] { runResets(); });
    return true;
}

void MetricsHttpServer::stop()
{
    if (loop == nullptr)
        return;

    stopping.store (true, std::memory_order_release);
    {
        // Under the lock, so no reset thread can miss it between its check and its wait.
        const std::scoped_lock lock (resetsLock);
        resetsQueued.notify_all();
    }
    wakeLoop();

    loopThread.join();
    for (auto& thread : resetThreads)
        thread.join();
    resetThreads.clear();
    passwordChecks.reset();
    loop.reset();
}

void MetricsHttpServer::wakeLoop() const noexcept
{
    if (loop != nullptr)
        loop->wake();
}

void MetricsHttpServer::publish (std::string exposition)
{
    auto text = std::make_shared<const std::string> (std::move (exposition));
    const std::scoped_lock lock (publishedLock);
    published.swap (text);
}

void MetricsHttpServer::setWebConfig (std::shared_ptr<const WebConfig> config)
{
    const std::scoped_lock lock (webConfigLock);
    webConfig.swap (config);
}

std::shared_ptr<const WebConfig> MetricsHttpServer::getWebConfig() const
{
    const std::scoped_lock lock (webConfigLock);
    return webConfig;
}

std::shared_ptr<const std::string> MetricsHttpServer::getPublished() const
{
    const std::scoped_lock lock (publishedLock);
    return published;
}

bool MetricsHttpServer::queueReset (PendingReset reset)
{
    {
        const std::scoped_lock lock (resetsLock);
        if ((int) pendingResets.size() >= limits.maxQueuedResets)
            return false;
        pendingResets.push_back (reset);
    }
    resetsQueued.notify_one();
    return true;
}

std::deque<MetricsHttpServer::FinishedReset> MetricsHttpServer::takeFinishedResets()
{
    const std::scoped_lock lock (resetsLock);
    return std::exchange (finishedResets, {});
}

void MetricsHttpServer::runResets()
{
    for (;;)
    {
        PendingReset reset;
        {
            std::unique_lock lock (resetsLock);
            resetsQueued.wait (lock, [this] { return stopping.load (std::memory_order_acquire) || ! pendingResets.empty(); });
            if (stopping.load (std::memory_order_acquire))
                return;
            reset = pendingResets.front();
            pendingResets.pop_front();
        }

        const auto outcome = resetHandler != nullptr ? resetHandler (reset.source) : ResetOutcome::UnknownSource;
        FinishedReset finished { reset.connection, 200, "reset\n" };
        if (outcome == ResetOutcome::UnknownSource)
            finished = { reset.connection, 404, "no such source\n" };
        else if (outcome == ResetOutcome::Unavailable)
            finished = { reset.connection, 503, "shutting down\n" };

        {
            const std::scoped_lock lock (resetsLock);
            finishedResets.push_back (std::move (finished));
        }
        wakeLoop();
    }
}
