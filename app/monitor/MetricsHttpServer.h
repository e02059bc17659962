#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace httplib { class Server; }

/** The monitor's HTTP endpoint:

        GET  /metrics             the latest published exposition (text format 0.0.4)
        GET  /healthz             200 "ok" while the process runs
        POST /reset               resets every source's measurement
        POST /reset?source=N      resets source N (1-based): 400 for a bad N, 404 for an unknown one
                                  (503 for either when the owner is shutting down)

    Requests are served on the server's own threads. The text of /metrics is swapped in whole
    by publish(), so a scrape never sees half of one snapshot and half of the next. start()
    and stop() belong to the owner's thread; publish() may come from any.
*/
class MetricsHttpServer
{
public:
    enum class ResetOutcome { Done, UnknownSource, Unavailable };

    /** Called on a server thread for POST /reset: no number for every source, else the
        1-based source number. It may block until the reset is done, but not without bound on
        the thread that calls stop(), which waits for it. */
    using ResetHandler = std::function<ResetOutcome (std::optional<int> sourceNumber)>;

    static constexpr int idleSeconds = 1;          // a silent or idle keep-alive connection is closed after this
    static constexpr int serverThreads = 4;
    static constexpr size_t maxRequestBody = 65536;

    explicit MetricsHttpServer (ResetHandler onReset);

    /** Stops the server if it runs. */
    ~MetricsHttpServer();

    /** Binds host:port (port 0: any free port) and starts serving; false with getLastError()
        when the address cannot be bound. Call once. */
    bool start (const juce::String& host, int port);

    /** The bound port; 0 before a successful start. */
    int getPort() const noexcept            { return boundPort; }

    const juce::String& getLastError() const noexcept { return lastError; }

    /** Stops listening, closes every connection and joins the server's threads; idle
        keep-alive connections included, it returns within about a second. Idempotent. */
    void stop();

    /** Replaces the text served on /metrics. Any thread. */
    void publish (std::string exposition);

private:
    class ListenThread;

    void installRoutes();
    void shutDownConnections() const;
    std::shared_ptr<const std::string> getPublished() const;

    ResetHandler resetHandler;
    std::unique_ptr<httplib::Server> server;
    std::unique_ptr<ListenThread> listenThread;
    int boundPort = 0;
    juce::String lastError;

    mutable std::mutex publishedLock;
    std::shared_ptr<const std::string> published;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MetricsHttpServer)
};
