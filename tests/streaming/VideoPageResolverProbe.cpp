// Runs the resolver from its own folder, so that tests can place a stand-in yt-dlp beside it.
//   VideoPageResolverProbe path | available
//                        | resolve <url>                       (the plain overload)
//                        | resolve-cancel <url> <cancelAfterMs> [<startedFile>]
//                                                             (the cancellable overload, cancelled from another thread
//                                                              that long after startedFile, if named, holds something)
//                        | resolve-within <url> <timeoutMs>     (the overload with a given deadline)
// It holds an inheritable descriptor at inheritableFd, which no child of the resolver may receive.
#include "streaming/VideoPageResolver.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
    constexpr int inheritableFd = 57;

    using Clock = std::chrono::steady_clock;

    long long millisecondsSince (Clock::time_point start)
    {
        return std::chrono::duration_cast<std::chrono::milliseconds> (Clock::now() - start).count();
    }

    /** Whether any child of this process is left, running or unreaped. */
    bool hasChildLeft()
    {
        return ! (::waitpid (-1, nullptr, WNOHANG) < 0 && errno == ECHILD);
    }

    void printResult (const juce::String& url, const juce::String& error, Clock::time_point start)
    {
        std::printf ("URL=%s\nERROR_CHARS=%d\nELAPSED_MS=%lld\nCHILD_LEFT=%d\n", url.toRawUTF8(), error.length(),
                     millisecondsSince (start), hasChildLeft() ? 1 : 0);
        // Last, as it may span several lines.
        std::printf ("ERROR=%s\n", error.toRawUTF8());
    }

    int resolveCancelled (const juce::String& url, int cancelAfterMs, const juce::File& startedFile)
    {
        std::atomic<bool> cancelled { false };
        std::atomic<Clock::rep> cancelledAt { 0 };
        std::thread canceller ([&]
        {
            // On a loaded machine the stand-in may take longer than the delay just to start.
            for (int waited = 0; startedFile != juce::File() && startedFile.getSize() == 0 && waited < 20000; waited += 5)
                std::this_thread::sleep_for (std::chrono::milliseconds (5));
            std::this_thread::sleep_for (std::chrono::milliseconds (cancelAfterMs));
            cancelledAt.store (Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
            cancelled.store (true, std::memory_order_release);
        });

        juce::String error = "<untouched>";
        const auto start = Clock::now();
        const auto media = VideoPageResolver::resolve (url, error, cancelled);
        const auto returnedAt = Clock::now();
        canceller.join();

        const auto flagAt = Clock::time_point (Clock::duration (cancelledAt.load (std::memory_order_relaxed)));
        std::printf ("CANCEL_TO_RETURN_MS=%lld\n",
                     (long long) std::chrono::duration_cast<std::chrono::milliseconds> (returnedAt - flagAt).count());
        printResult (media, error, start);
        return 0;
    }
}

int main (int argc, char** argv)
{
    ::dup2 (::open ("/dev/null", O_RDONLY), inheritableFd);

    const juce::String mode = argc > 1 ? argv[1] : "";
    const juce::String url = argc > 2 ? juce::String (juce::CharPointer_UTF8 (argv[2])) : juce::String();
    const int number = argc > 3 ? juce::String (argv[3]).getIntValue() : 0;

    if (mode == "path")
        std::printf ("PATH=%s\n", VideoPageResolver::getYtDlpPath().toRawUTF8());
    else if (mode == "available")
        std::printf ("AVAILABLE=%d\n", VideoPageResolver::isAvailable() ? 1 : 0);
    else if (mode == "resolve" && argc > 2)
    {
        juce::String error = "<untouched>";
        const auto start = Clock::now();
        const auto media = VideoPageResolver::resolve (url, error);
        printResult (media, error, start);
    }
    else if (mode == "resolve-cancel" && argc > 3)
        return resolveCancelled (url, number, argc > 4 ? juce::File (juce::CharPointer_UTF8 (argv[4])) : juce::File());
    else if (mode == "resolve-within" && argc > 3)
    {
        const std::atomic<bool> neverCancelled { false };
        juce::String error = "<untouched>";
        const auto start = Clock::now();
        const auto media = VideoPageResolver::resolve (url, error, neverCancelled, number);
        printResult (media, error, start);
    }
    else
        return 2;
    return 0;
}
