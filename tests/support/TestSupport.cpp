#include "TestSupport.h"

#include <juce_events/juce_events.h>

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace halvarin::test
{
namespace
{
    pid_t xvfbPid = -1;

    void stopXvfb()
    {
        if (xvfbPid > 0)
        {
            ::kill (xvfbPid, SIGTERM);
            ::waitpid (xvfbPid, nullptr, 0);
            xvfbPid = -1;
        }
    }
}

bool ensureDisplay()
{
    if (const char* d = std::getenv ("DISPLAY"); d != nullptr && *d != 0)
        return true;

    int fds[2];
    if (::pipe (fds) != 0)
        return false;

    // -displayfd: Xvfb picks a free display and writes its number when it is ready.
    const pid_t pid = ::fork();
    if (pid == 0)
    {
        ::close (fds[0]);
        const int devNull = ::open ("/dev/null", O_RDWR);
        ::dup2 (devNull, 0); ::dup2 (devNull, 1); ::dup2 (devNull, 2);
        const auto fd = std::to_string (fds[1]);
        ::execlp ("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1920x1080x24",
                  "-nolisten", "tcp", (char*) nullptr);
        ::_exit (127);
    }
    ::close (fds[1]);
    if (pid < 0) { ::close (fds[0]); return false; }

    char buffer[32] = {};
    size_t got = 0;
    while (got < sizeof (buffer) - 1)
    {
        const auto n = ::read (fds[0], buffer + got, sizeof (buffer) - 1 - got);
        if (n <= 0) break;
        got += (size_t) n;
        if (std::memchr (buffer, '\n', got) != nullptr) break;
    }
    ::close (fds[0]);

    const int number = std::atoi (buffer);
    if (got == 0)
    {
        ::kill (pid, SIGTERM);
        ::waitpid (pid, nullptr, 0);
        return false;
    }

    xvfbPid = pid;
    std::atexit (stopXvfb);
    ::setenv ("DISPLAY", (":" + std::to_string (number)).c_str(), 1);
    return true;
}

TempDir::TempDir (const juce::String& prefix)
    : dir (juce::File::getSpecialLocation (juce::File::tempDirectory)
               .getNonexistentChildFile (prefix + "_" + juce::String (::getpid()), {}, false))
{
    dir.createDirectory();
}

TempDir::~TempDir()
{
    dir.deleteRecursively();
}

int run (const juce::StringArray& arguments, int timeoutMs, juce::String* output)
{
    juce::ChildProcess process;
    if (! process.start (arguments, juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr))
        return -1;

    const auto text = process.readAllProcessOutput();
    if (output != nullptr)
        *output = text;

    if (! process.waitForProcessToFinish (timeoutMs))
    {
        process.kill();
        return -1;
    }
    return (int) process.getExitCode();
}

StandInYtDlp::StandInYtDlp (const juce::String& script, const juce::File& folder)
    : file (folder.getChildFile ("yt-dlp"))
{
    folder.createDirectory();
    file.replaceWithText ("#!/bin/sh\n" + script + "\n", false, false, "\n");
    file.setExecutePermission (true);
}

StandInYtDlp::~StandInYtDlp()
{
    file.deleteFile();
}

bool waitUntil (const std::function<bool()>& condition, int timeoutMs, int pollMs)
{
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
    while (! condition())
    {
        if (juce::Time::getMillisecondCounter() > deadline)
            return false;
        juce::Thread::sleep (pollMs);
    }
    return true;
}

bool dispatchUntil (const std::function<bool()>& condition, int timeoutMs)
{
    return waitUntil ([&]
    {
        juce::MessageManager::getInstance()->runDispatchLoopUntil (10);
        return condition();
    }, timeoutMs);
}

std::vector<float> sine (double dbfs, double seconds, int channels, double sampleRate,
                         double frequency, uint64_t startFrame)
{
    const auto frames = (size_t) std::llround (seconds * sampleRate);
    const auto amplitude = std::pow (10.0, dbfs / 20.0);
    std::vector<float> data (frames * (size_t) channels);

    for (size_t i = 0; i < frames; ++i)
    {
        const auto v = (float) (amplitude * std::sin (2.0 * juce::MathConstants<double>::pi * frequency
                                                      * (double) (startFrame + i) / sampleRate));
        for (int c = 0; c < channels; ++c)
            data[i * (size_t) channels + (size_t) c] = v;
    }
    return data;
}

int unusedPort()
{
    const int s = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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

juce::StringArray filesStartingWith (const juce::File& folder, const juce::String& prefix)
{
    juce::StringArray names;
    for (const auto& entry : juce::RangedDirectoryIterator (folder, false, prefix + "*", juce::File::findFilesAndDirectories))
        names.add (entry.getFile().getFileName());
    return names;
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
}
