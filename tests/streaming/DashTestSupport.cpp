#include "DashTestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace halvarin::test::dash
{
bool ffmpeg (const juce::StringArray& arguments, int timeoutMs)
{
    juce::StringArray command { "ffmpeg", "-y", "-loglevel", "error", "-nostdin" };
    command.addArray (arguments);
    juce::String output;
    const int code = run (command, timeoutMs, &output);
    if (code != 0)
        std::fprintf (stderr, "ffmpeg failed (%d): %s\n", code, output.toRawUTF8());
    return code == 0;
}

bool makeStaticDash (const juce::File& folder, double seconds, double segmentSeconds, bool useTimeline, int sampleRate)
{
    folder.createDirectory();
    return ffmpeg ({ "-f", "lavfi", "-i",
                     "aevalsrc=" + tone + "|" + tone + ":s=" + juce::String (sampleRate) + ":d=" + juce::String (seconds),
                     "-c:a", "aac", "-b:a", "192k",
                     "-f", "dash", "-seg_duration", juce::String (segmentSeconds),
                     "-use_template", "1", "-use_timeline", useTimeline ? "1" : "0",
                     folder.getChildFile ("manifest.mpd").getFullPathName() });
}

uint64_t drainUntil (LoudnessAnalyzer& analyzer, const std::function<bool()>& done, int timeoutMs)
{
    const auto end = juce::Time::getMillisecondCounter() + (uint32_t) timeoutMs;
    uint64_t total = 0;

    while (juce::Time::getMillisecondCounter() < end)
    {
        const bool finished = done();   // tested first, so nothing pushed before it is left behind
        const int got = analyzer.drainAndProcess (1u << 20);
        total += (uint64_t) got;
        if (got == 0)
        {
            if (finished && analyzer.getFifoFrameCount() == 0)
                break;
            juce::Thread::sleep (2);
        }
    }
    return total;
}

bool waitFor (const std::function<bool()>& condition, int timeoutMs)
{
    const auto end = juce::Time::getMillisecondCounter() + (uint32_t) timeoutMs;
    while (! condition())
    {
        if (juce::Time::getMillisecondCounter() > end)
            return false;
        juce::Thread::sleep (5);
    }
    return true;
}

juce::StringArray temporarySegmentFiles (const juce::File& folder)
{
    juce::StringArray names;
    for (const auto& entry : juce::RangedDirectoryIterator (folder, false, juce::String (DashStreamDecoder::temporaryFilePrefix) + "*",
                                                            juce::File::findFilesAndDirectories))
        names.add (entry.getFile().getFileName());
    return names;
}

//==============================================================================
PrivateTemporaryFolder::PrivateTemporaryFolder()
{
    if (const char* old = std::getenv ("TMPDIR"))
    {
        hadPrevious = true;
        previous = old;
    }
    ::setenv ("TMPDIR", dir.getFile().getFullPathName().toRawUTF8(), 1);
}

PrivateTemporaryFolder::~PrivateTemporaryFolder()
{
    if (hadPrevious)
        ::setenv ("TMPDIR", previous.toRawUTF8(), 1);
    else
        ::unsetenv ("TMPDIR");
}

//==============================================================================
TestHttpServer::TestHttpServer (const juce::File& folder) : root (folder)
{
    listener = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    ::setsockopt (listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof (yes));

    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    socklen_t length = sizeof (address);

    if (::bind (listener, (sockaddr*) &address, sizeof (address)) == 0 && ::listen (listener, 64) == 0
        && ::getsockname (listener, (sockaddr*) &address, &length) == 0)
        port = ntohs (address.sin_port);

    thread = std::thread ([this] { serveLoop(); });
}

TestHttpServer::~TestHttpServer()
{
    stopping = true;
    thread.join();
    ::close (listener);
    for (int client : heldClients)
        ::close (client);
}

juce::String TestHttpServer::url (const juce::String& path) const
{
    return "http://127.0.0.1:" + juce::String (port) + "/" + path.trimCharactersAtStart ("/");
}

void TestHttpServer::holdPathsContaining (const juce::String& text)
{
    const std::lock_guard<std::mutex> guard (lock);
    holdAll = text.isEmpty();
    holdText = text;
}

void TestHttpServer::serveEverything()
{
    const std::lock_guard<std::mutex> guard (lock);
    holdAll = false;
    holdText = {};
}

void TestHttpServer::setBody (const juce::String& path, const juce::String& body)
{
    const std::lock_guard<std::mutex> guard (lock);
    bodies["/" + path.trimCharactersAtStart ("/")] = body;
}

void TestHttpServer::setStatus (const juce::String& path, int code)
{
    const std::lock_guard<std::mutex> guard (lock);
    statuses["/" + path.trimCharactersAtStart ("/")] = code;
}

int TestHttpServer::requestCount (const juce::String& pathContaining) const
{
    const std::lock_guard<std::mutex> guard (lock);
    int count = 0;
    for (auto& r : requests)
        if (r.first.contains (pathContaining))
            ++count;
    return count;
}

juce::StringArray TestHttpServer::lastHeaders (const juce::String& path) const
{
    const std::lock_guard<std::mutex> guard (lock);
    const auto wanted = "/" + path.trimCharactersAtStart ("/");
    for (auto it = requests.rbegin(); it != requests.rend(); ++it)
        if (it->first == wanted)
            return it->second;
    return {};
}

void TestHttpServer::serveLoop()
{
    while (! stopping)
    {
        pollfd p { listener, POLLIN, 0 };
        if (::poll (&p, 1, 20) <= 0)
            continue;
        const int client = ::accept4 (listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0)
            handle (client);
    }
}

void TestHttpServer::handle (int client)
{
    // Read the request head (the decoders send no body).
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

    auto lines = juce::StringArray::fromLines (juce::String (head));
    lines.removeEmptyStrings();
    const auto requestLine = lines[0];
    auto path = requestLine.fromFirstOccurrenceOf (" ", false, false).upToFirstOccurrenceOf (" ", false, false);
    path = path.upToFirstOccurrenceOf ("?", false, false);
    lines.remove (0);

    bool hold = false;
    juce::String body;
    bool haveBody = false;
    int status = 0;
    {
        const std::lock_guard<std::mutex> guard (lock);
        requests.emplace_back (path, lines);
        hold = holdAll || (holdText.isNotEmpty() && path.contains (holdText));
        if (auto it = bodies.find (path); it != bodies.end())
        {
            body = it->second;
            haveBody = true;
        }
        if (auto it = statuses.find (path); it != statuses.end())
            status = it->second;
        if (hold)
            heldClients.push_back (client);
    }

    if (hold)
    {
        ++held;
        return;   // never answered; closed when the server goes
    }

    juce::MemoryBlock content;
    bool found = haveBody;
    if (haveBody)
        content.append (body.toRawUTF8(), body.getNumBytesAsUTF8());
    else
    {
        const auto file = root.getChildFile (juce::URL::removeEscapeChars (path.trimCharactersAtStart ("/")));
        found = file.existsAsFile() && file.isAChildOf (root) && file.loadFileAsData (content);
    }

    const auto statusLine = status != 0 ? "HTTP/1.1 " + juce::String (status) + " Status\r\n"
                          : juce::String (found ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 404 Not Found\r\n");
    const auto header = statusLine
                      + "Content-Length: " + juce::String ((int64_t) content.getSize()) + "\r\n"
                      + "Connection: close\r\n\r\n";

    auto sendAll = [client] (const void* data, size_t size)
    {
        auto* bytes = static_cast<const char*> (data);
        while (size > 0)
        {
            const auto n = ::send (client, bytes, size, MSG_NOSIGNAL);
            if (n <= 0)
                return;
            bytes += n;
            size -= (size_t) n;
        }
    };

    sendAll (header.toRawUTF8(), header.getNumBytesAsUTF8());
    sendAll (content.getData(), content.getSize());
    ::shutdown (client, SHUT_WR);
    ::close (client);
}
}
