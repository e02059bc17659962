#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class PasswordChecks;
class WebConfig;

/** The monitor's HTTP endpoint:

        GET  /metrics             the latest published exposition (text format 0.0.4)
        GET  /healthz             200 "ok" while the process runs
        POST /reset               resets every source's measurement
        POST /reset?source=N      resets source N (1-based): 400 for a bad N, 404 for an unknown one
                                  (503 for either when the owner is shutting down)

    Resets answer 403 unless setResetEnabled (true) was called, and to any request with an
    Origin header: a page in a browser must never wipe the measurements.

    A WebConfig (setWebConfig) can make it speak only HTTPS, with client certificates if it
    says so, and ask for a user's password on every path (401 without it). The TLS handshake
    runs inside the event loop like any read, under the first request's deadline; the bcrypt
    checks run on threads of their own (PasswordChecks), 503 when too many wait.

    One event-loop thread serves every connection (HTTP/1.1, keep-alive, pipelining in order)
    within fixed limits, so that no client, however slow or many, keeps a scrape from being
    answered; resets run on worker threads of their own, since they wait for the owner. The
    text of /metrics is swapped in whole by publish(), so a scrape never sees half of one
    snapshot and half of the next. start() and stop() belong to the owner's thread; publish()
    may come from any.
*/
class MetricsHttpServer
{
public:
    enum class ResetOutcome { Done, UnknownSource, Unavailable };

    /** Called on one of the server's reset threads for POST /reset: no number for every
        source, else the 1-based source number. It may block until the reset is done, but not
        without bound on the thread that calls stop(), which waits for it. */
    using ResetHandler = std::function<ResetOutcome (std::optional<int> sourceNumber)>;

    /** What one client may hold of the server. */
    struct Limits
    {
        int maxConnections = 256;           // past it the oldest idle or unfinished one is closed
        int idleMs = 1000;                  // a keep-alive connection with no request under way
        int requestMs = 5000;               // from a request's first byte to its last, however it trickles
        int writeStallMs = 5000;            // a response of which the client takes nothing
        size_t maxHeadBytes = 16 * 1024;    // request line and headers
        int maxHeaders = 100;
        int maxRequestsPerConnection = 100;
        int maxQueuedResets = 8;            // past it a reset answers 503
        int resetThreads = 4;               // resets from several clients wait for the owner side by side
        int passwordThreads = 2;            // all the CPU a flood of wrong passwords can take
        int maxQueuedPasswordChecks = 16;   // past it a request with an unchecked password answers 503
        int passwordRememberMs = 60000;     // a password that passed is not checked again before this
    };

    static constexpr int idleSeconds = 1;
    static constexpr size_t maxRequestBody = 65536;

    explicit MetricsHttpServer (ResetHandler onReset);
    MetricsHttpServer (ResetHandler onReset, Limits limitsToUse);

    /** Stops the server if it runs. */
    ~MetricsHttpServer();

    /** Whether POST /reset is served (otherwise 403). Before start(). */
    void setResetEnabled (bool enabled) noexcept    { resetEnabled = enabled; }

    /** TLS and basic auth from now on (none: plain HTTP, no password): the TLS settings for the
        connections accepted after it, the users for every request after it. Any thread, before
        start() or while it runs. */
    void setWebConfig (std::shared_ptr<const WebConfig> config);

    /** Binds host:port (port 0: any free port; host "" or "0.0.0.0": every IPv4 interface) and
        starts serving; false with getLastError() when the address cannot be bound. Call once. */
    bool start (const juce::String& host, int port);

    /** The bound port; 0 before a successful start. */
    int getPort() const noexcept            { return boundPort; }

    const juce::String& getLastError() const noexcept { return lastError; }

    /** Stops listening, closes every connection and joins the server's threads; it returns
        within about a second whatever the clients do. Idempotent. */
    void stop();

    /** Replaces the text served on /metrics. Any thread. */
    void publish (std::string exposition);

    /** Connections open now. Any thread. */
    int getConnectionCount() const noexcept { return connectionCount.load (std::memory_order_relaxed); }

private:
    class EventLoop;
    struct PendingReset { std::uint64_t connection; std::optional<int> source; };
    struct FinishedReset { std::uint64_t connection; int status; std::string body; };

    std::shared_ptr<const std::string> getPublished() const;
    std::shared_ptr<const WebConfig> getWebConfig() const;
    void runResets();
    void wakeLoop() const noexcept;

    /** Called by the loop: false when too many resets wait already. */
    bool queueReset (PendingReset reset);
    std::deque<FinishedReset> takeFinishedResets();

    ResetHandler resetHandler;
    const Limits limits;
    bool resetEnabled = false;
    int boundPort = 0;
    juce::String lastError;

    int listenSocket = -1;
    int wakeDescriptor = -1;
    std::atomic<bool> stopping { false };
    std::atomic<int> connectionCount { 0 };

    mutable std::mutex webConfigLock;
    std::shared_ptr<const WebConfig> webConfig;

    std::unique_ptr<PasswordChecks> passwordChecks;
    std::unique_ptr<EventLoop> loop;
    std::thread loopThread;
    std::vector<std::thread> resetThreads;

    std::mutex resetsLock;
    std::condition_variable resetsQueued;
    std::deque<PendingReset> pendingResets;
    std::deque<FinishedReset> finishedResets;

    mutable std::mutex publishedLock;
    std::shared_ptr<const std::string> published;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MetricsHttpServer)
};
