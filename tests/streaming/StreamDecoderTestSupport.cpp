#include "StreamDecoderTestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <vector>

namespace halvarin::test
{
bool ffmpeg (const juce::StringArray& arguments)
{
    juce::StringArray command { "ffmpeg", "-hide_banner", "-nostdin", "-y", "-loglevel", "error" };
    command.addArray (arguments);
    juce::String output;
    const int exitCode = run (command, 120000, &output);
    if (exitCode != 0)
        std::fprintf (stderr, "ffmpeg failed (%d): %s\n", exitCode, output.toRawUTF8());
    return exitCode == 0;
}

juce::String probedSampleFormat (const juce::File& file)
{
    juce::String output;
    run ({ "ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries", "stream=sample_fmt",
           "-of", "default=nw=1:nk=1", file.getFullPathName() }, 30000, &output);
    return juce::StringArray::fromLines (output.trim())[0].trim();
}

uint64_t drainUntil (LoudnessAnalyzer& analyzer, const std::function<bool()>& done, int timeoutMs)
{
    const auto deadline = juce::Time::getMillisecondCounter() + (uint32_t) timeoutMs;
    uint64_t total = 0;
    while (juce::Time::getMillisecondCounter() < deadline)
    {
        const auto channels = analyzer.getNumChannels();
        const int got = channels > 0 ? analyzer.drainAndProcess (LoudnessAnalyzer::drainCapacity / channels) : 0;
        total += (uint64_t) got;
        if (got == 0)
        {
            if (done() && analyzer.getFifoFrameCount() == 0)
                break;
            juce::Thread::sleep (2);
        }
    }
    return total;
}

bool waitFor (const std::function<bool()>& condition, int timeoutMs)
{
    const auto deadline = juce::Time::getMillisecondCounter() + (uint32_t) timeoutMs;
    while (! condition())
    {
        if (juce::Time::getMillisecondCounter() >= deadline)
            return false;
        juce::Thread::sleep (5);
    }
    return true;
}

PacedDrain::PacedDrain (std::vector<LoudnessAnalyzer*> analyzersToDrain)
    : analyzers (std::move (analyzersToDrain)), measured (new std::atomic<uint64_t>[analyzers.size()])
{
    for (size_t i = 0; i < analyzers.size(); ++i)
        measured[i].store (0);

    thread = std::thread ([this]
    {
        using clock = std::chrono::steady_clock;
        const auto tick = std::chrono::microseconds (1000000 / 30);
        auto next = clock::now();

        while (! stopping.load())
        {
            next += tick;
            std::this_thread::sleep_until (next);
            for (size_t i = 0; i < analyzers.size(); ++i)
                if (const auto rate = analyzers[i]->getSampleRate(); rate > 0)
                    measured[i] += (uint64_t) analyzers[i]->drainAndProcess (rate / 30);
        }
    });
}

PacedDrain::~PacedDrain()
{
    stopping.store (true);
    thread.join();
}

bool measureWithFfmpeg (const juce::String& input, Reference& reference)
{
    juce::String output;
    if (run ({ "ffmpeg", "-hide_banner", "-nostdin", "-nostats", "-i", input,
               "-af", "ebur128=framelog=verbose,astats=measure_perchannel=none:measure_overall=Number_of_samples",
               "-f", "null", "-" }, 120000, &output) != 0)
        return false;

    // The summary's "I:" line ("    I:         -21.6 LUFS") and astats' frame count.
    const auto summary = output.fromLastOccurrenceOf ("Integrated loudness:", false, false);
    reference.integrated = summary.fromFirstOccurrenceOf ("I:", false, false).trim().getDoubleValue();
    reference.frames = (uint64_t) output.fromLastOccurrenceOf ("Number of samples:", false, false).trim().getLargeIntValue();
    return summary.isNotEmpty() && reference.frames > 0;
}

double realTimeSeconds (double plainSeconds)
{
   #if defined (__SANITIZE_ADDRESS__) || defined (__SANITIZE_THREAD__)
    return plainSeconds / 3.0;
   #elif defined (__has_feature)
    #if __has_feature (address_sanitizer) || __has_feature (thread_sanitizer)
    return plainSeconds / 3.0;
    #endif
   #endif
    return plainSeconds;
}

namespace
{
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
}

int unusedPort()
{
    const int s = ::socket (AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    socklen_t len = sizeof (addr);
    int port = 0;
    if (::bind (s, (sockaddr*) &addr, sizeof (addr)) == 0 && ::getsockname (s, (sockaddr*) &addr, &len) == 0)
        port = ntohs (addr.sin_port);
    ::close (s);
    return port;
}

//==============================================================================
FlakyHttpServer::FlakyHttpServer (const juce::File& folder) : root (folder)
{
    listener = ::socket (AF_INET, SOCK_STREAM, 0);
    const int yes = 1;
    ::setsockopt (listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof (yes));
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    socklen_t len = sizeof (addr);
    if (::bind (listener, (sockaddr*) &addr, sizeof (addr)) == 0 && ::listen (listener, 16) == 0
        && ::getsockname (listener, (sockaddr*) &addr, &len) == 0)
        port = ntohs (addr.sin_port);

    thread = std::thread ([this] { serveLoop(); });
}

FlakyHttpServer::~FlakyHttpServer()
{
    stopping.store (true);
    thread.join();
    ::close (listener);
}

juce::String FlakyHttpServer::url (const juce::String& path) const
{
    return "http://127.0.0.1:" + juce::String (port) + "/" + path;
}

void FlakyHttpServer::serveLoop()
{
    while (! stopping.load())
    {
        pollfd pfd { listener, POLLIN, 0 };
        if (::poll (&pfd, 1, 20) <= 0)
            continue;

        const int client = ::accept (listener, nullptr, nullptr);
        if (client < 0)
            continue;

        ++requests;
        switch (mode.load())
        {
            case Mode::drop: ::close (client); break;
            case Mode::hold: held.push_back (client); break;
            case Mode::serve:
                if (handle (client))
                    ::close (client);
                else
                    held.push_back (client);
                break;
        }
    }
    for (int fd : held)
        ::close (fd);
}

bool FlakyHttpServer::handle (int client)
{
    timeval timeout { 2, 0 };
    ::setsockopt (client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof (timeout));

    std::string request = "GET /stream HTTP/1.1\r\n\r\n";
    if (! rawTcp.load())
    {
        request.clear();
        char buffer[2048];
        while (request.find ("\r\n\r\n") == std::string::npos && request.size() < 65536)
        {
            const auto n = ::recv (client, buffer, sizeof (buffer), 0);
            if (n <= 0)
                return true;
            request.append (buffer, (size_t) n);
        }
    }

    const auto firstLine = juce::String (request.substr (0, request.find ("\r\n")));
    const auto target = firstLine.fromFirstOccurrenceOf (" ", false, false).upToFirstOccurrenceOf (" ", false, false)
                                 .upToFirstOccurrenceOf ("?", false, false).trimCharactersAtStart ("/");
    const auto file = rawTcp.load() ? root.getChildFile ("stream")
                                    : root.getChildFile (juce::URL::removeEscapeChars (target));

    juce::MemoryBlock body;
    std::string header;
    if (target.isNotEmpty() && file.existsAsFile() && file.isAChildOf (root) && file.loadFileAsData (body))
        header = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n";
    else
        header = "HTTP/1.1 404 Not Found\r\n";

    const int rate = pacing.load();
    if (rate <= 0)
    {
        header += "Content-Length: " + std::to_string (body.getSize()) + "\r\nConnection: close\r\n\r\n";
        sendAll (client, header.data(), header.size());
        sendAll (client, body.getData(), body.getSize());
        return true;
    }

    header += "Connection: close\r\n\r\n";
    if (! rawTcp.load())
        sendAll (client, header.data(), header.size());
    constexpr size_t chunk = 2048;
    const auto start = std::chrono::steady_clock::now();
    for (size_t sent = 0; sent < body.getSize() && mode.load() == Mode::serve && ! stopping.load(); sent += chunk)
    {
        std::this_thread::sleep_until (start + std::chrono::microseconds ((int64_t) sent * 1000000 / rate));
        sendAll (client, static_cast<const char*> (body.getData()) + sent, std::min (chunk, body.getSize() - sent));
    }
    return mode.load() != Mode::hold;
}
}
