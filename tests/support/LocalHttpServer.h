#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace halvarin::test
{
    /** An HTTP/1.1 server on 127.0.0.1 and a port of its own, for tests and benchmarks. It serves
        files below a folder (404 for the rest), bodies set per path or computed per request, and
        can misbehave on demand: drop or hold connections, hold the paths containing a text, pace
        bodies like a live radio stream, answer with a status code, or send bare bytes (tcp://).
        Every connection is answered on a thread of its own, so a held or paced one stalls no other.
        Every member may be called from any thread. */
    class LocalHttpServer
    {
    public:
        enum class Mode { serve, drop, hold };
        // drop: connections are closed at once, also in the middle of a paced body;
        // hold: connections stay open and silent, also in the middle of a paced body.

        explicit LocalHttpServer (const juce::File& rootFolder);
        ~LocalHttpServer();

        /** False when no port could be had. */
        bool isRunning() const noexcept             { return port > 0; }
        int getPort() const noexcept                { return port; }
        juce::String url (const juce::String& path) const;

        void setMode (Mode m) noexcept              { mode.store (m, std::memory_order_relaxed); }

        /** Holds every request whose path contains this text ("" holds every request). */
        void holdPathsContaining (const juce::String& text);
        /** Ends holdPathsContaining (connections already held stay so). */
        void serveEverything();

        /** Sends bodies at this rate (0: at once), without a length, cutting the connection as
            soon as the mode leaves serve. */
        void setPacing (int bytesPerSecond) noexcept { pacing.store (bytesPerSecond, std::memory_order_relaxed); }

        /** Sends the root folder's file "stream" to every connection without any HTTP exchange. */
        void setRawTcp (bool raw) noexcept          { rawTcp.store (raw, std::memory_order_relaxed); }

        /** A body served for a path instead of a file (an empty one allowed). */
        void setBody (const juce::String& path, const juce::String& body);

        /** A body computed for each request of a path (called on the connection's thread). */
        void setBodyProvider (const juce::String& path, std::function<std::string()> provider);

        /** Cuts the bodies of the paths containing a text ("" every path) after so many bytes while
            announcing their full length (unless paced), as a transfer broken off midway; a negative count
            ends it. */
        void cutBodiesOfPathsContaining (const juce::String& text, int afterBytes);

        /** Answers a path with this status code (its file or body still sent). */
        void setStatus (const juce::String& path, int code);

        /** Connections taken (dropped and held ones too), or requests for paths containing a text. */
        int requestCount (const juce::String& pathContaining = {}) const;
        int heldCount() const noexcept              { return held.load(); }

        /** Header lines of the last request for a path, as sent. */
        juce::StringArray lastHeaders (const juce::String& path) const;

    private:
        struct Connection
        {
            std::thread thread;
            std::atomic<bool> finished { false };
        };

        void acceptLoop();
        void reapFinishedConnections();
        void handle (int client);
        void hold (int client);
        bool readRequest (int client, juce::String& path, juce::StringArray& headers);
        void sendBody (int client, const std::string& head, const juce::MemoryBlock& body, size_t cutAfter);

        const juce::File root;
        int listener = -1;
        int port = 0;
        std::atomic<Mode> mode { Mode::serve };
        std::atomic<int> pacing { 0 };
        std::atomic<bool> rawTcp { false };
        std::atomic<bool> stopping { false };
        std::atomic<int> held { 0 };

        mutable std::mutex lock;
        bool holdAll = false;
        juce::String holdText;
        juce::String cutText;
        int cutBytes = -1;
        std::map<juce::String, std::function<std::string()>> bodies;
        std::map<juce::String, int> statuses;
        std::vector<std::pair<juce::String, juce::StringArray>> requests;
        std::vector<int> heldClients;

        std::list<Connection> connections;   // only the accepting thread and the destructor touch it
        std::thread acceptThread;

        JUCE_DECLARE_NON_COPYABLE (LocalHttpServer)
    };
}
