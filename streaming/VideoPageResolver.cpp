#include "VideoPageResolver.h"

#include "OutsideText.h"
#include "UniqueFd.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace
{
    //==============================================================================
    // Running yt-dlp

    using Clock = std::chrono::steady_clock;
    using std::chrono::milliseconds;

    // How often a running child's exit and the cancel flag are looked at.
    constexpr milliseconds pollInterval { 20 };

    // Once the child has exited, how long a descendant may keep its output open before the group is killed.
    constexpr milliseconds exitGrace { 200 };

    constexpr auto unknownExitCode = std::numeric_limits<juce::uint32>::max();

    const std::atomic<bool> neverCancelled { false };

    /** The newest bytes of a child's output up to a capacity; older ones are dropped as more arrive. */
    class OutputTail
    {
    public:
        explicit OutputTail (size_t capacityToUse) : capacity (capacityToUse) {}

        void append (const char* data, size_t size)
        {
            bytes.append (data, size);
            // Cut only once twice the capacity is held, so that each byte is moved at most once.
            if (bytes.size() >= 2 * capacity)
            {
                bytes.erase (0, bytes.size() - capacity);
                dropped = true;
            }
        }

        /** The kept text; once anything was dropped, from the first whole line on, so that no cut
            line (a half URL) or cut character is taken for output. */
        juce::String toString() const
        {
            std::string_view kept (bytes);
            if (kept.size() > capacity)
                kept.remove_prefix (kept.size() - capacity);

            if (dropped || kept.size() < bytes.size())
            {
                const auto lineEnd = kept.find ('\n');
                kept.remove_prefix (lineEnd == std::string_view::npos ? kept.size() : lineEnd + 1);
            }
            return OutsideText::fromBytes (kept.data(), kept.size());
        }

    private:
        const size_t capacity;
        std::string bytes;
        bool dropped = false;
    };

    /** posix_spawn settings for a child in a process group of its own: stdin from /dev/null, stdout
        and stderr both into outputFd, no other descriptor, default signal handling. */
    class SpawnSettings
    {
    public:
        explicit SpawnSettings (int outputFd)
        {
            ::posix_spawn_file_actions_init (&actions);
            ::posix_spawnattr_init (&attributes);
            valid = addFileActions (outputFd) && setAttributes();
        }

        ~SpawnSettings()
        {
            ::posix_spawnattr_destroy (&attributes);
            ::posix_spawn_file_actions_destroy (&actions);
        }

        bool isValid() const noexcept { return valid; }

        posix_spawn_file_actions_t actions;
        posix_spawnattr_t attributes;

    private:
        bool addFileActions (int outputFd)
        {
            return ::posix_spawn_file_actions_addopen (&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0) == 0
                && ::posix_spawn_file_actions_adddup2 (&actions, outputFd, STDOUT_FILENO) == 0
                && ::posix_spawn_file_actions_adddup2 (&actions, outputFd, STDERR_FILENO) == 0
                && ::posix_spawn_file_actions_addclosefrom_np (&actions, STDERR_FILENO + 1) == 0;
        }

        bool setAttributes()
        {
            sigset_t noSignals, allSignals;
            sigemptyset (&noSignals);
            sigfillset (&allSignals);
            const short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
            return ::posix_spawnattr_setflags (&attributes, flags) == 0
                && ::posix_spawnattr_setpgroup (&attributes, 0) == 0
                && ::posix_spawnattr_setsigmask (&attributes, &noSignals) == 0
                && ::posix_spawnattr_setsigdefault (&attributes, &allSignals) == 0;
        }

        bool valid = false;
        JUCE_DECLARE_NON_COPYABLE (SpawnSettings)
    };

    /** A program run without a shell as the leader of its own process group, its stdout and stderr in
        one pipe. Whatever way the run ends, the group is killed and the child reaped before this goes.
    */
    class GroupedChild
    {
    public:
        GroupedChild() = default;
        ~GroupedChild() { finish(); }

        /** Starts the program, looked up on the search path when its name has no slash. */
        bool start (const juce::StringArray& arguments)
        {
            int ends[2];
            if (arguments.isEmpty() || ::pipe2 (ends, O_CLOEXEC) != 0)
                return false;

            output.reset (ends[0]);
            UniqueFd writeEnd (ends[1]);
            // Kept clear of 0..2, which the child's own stdin, stdout and stderr are made from.
            if (writeEnd.get() <= STDERR_FILENO)
                writeEnd.reset (::fcntl (ends[1], F_DUPFD_CLOEXEC, STDERR_FILENO + 1));

            SpawnSettings settings (writeEnd.get());
            if (writeEnd.get() < 0 || ! settings.isValid())
                return false;

            std::vector<std::string> storage;
            for (const auto& argument : arguments)
                storage.push_back (argument.toStdString());
            std::vector<char*> argv;
            for (auto& argument : storage)
                argv.push_back (argument.data());
            argv.push_back (nullptr);

            pid_t newPid = -1;
            if (::posix_spawnp (&newPid, argv[0], &settings.actions, &settings.attributes, argv.data(), environ) != 0)
                return false;

            pid = newPid;
            return true;
        }

        /** Waits up to timeout for output and keeps what arrives; false once the output has ended. */
        bool readOutput (OutputTail& tail, milliseconds timeout)
        {
            pollfd entry { output.get(), POLLIN, 0 };
            const auto ready = ::poll (&entry, 1, (int) timeout.count());
            if (ready <= 0)
                return ready == 0 || errno == EINTR;

            char buffer[16384];
            const auto got = ::read (output.get(), buffer, sizeof (buffer));
            if (got > 0)
                tail.append (buffer, (size_t) got);
            return got > 0 || (got < 0 && (errno == EINTR || errno == EAGAIN));
        }

        /** Whether the child has exited. It is left unreaped, so its id keeps naming the group until finish(). */
        bool hasExited() const
        {
            siginfo_t info {};
            if (::waitid (P_PID, (id_t) pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0)
                return errno != EINTR;   // ECHILD: reaped elsewhere, gone either way
            return info.si_pid == pid;
        }

        /** Kills what is left of the group, reaps the child and returns its exit code (128 + signal
            number when a signal ended it). */
        juce::uint32 finish()
        {
            if (pid <= 0)
                return unknownExitCode;

            ::kill (-pid, SIGKILL);
            int status = 0;
            pid_t reaped;
            do
                reaped = ::waitpid (pid, &status, 0);
            while (reaped < 0 && errno == EINTR);

            pid = -1;
            output.reset();

            if (reaped < 0)
                return unknownExitCode;
            return WIFEXITED (status) ? (juce::uint32) WEXITSTATUS (status) : 128u + (juce::uint32) WTERMSIG (status);
        }

    private:
        pid_t pid = -1;
        UniqueFd output;
        JUCE_DECLARE_NON_COPYABLE (GroupedChild)
    };

    /** How one bounded run of a program ended and what it printed (stdout and stderr together). */
    struct ChildRun
    {
        enum class Ending { exited, failedToStart, timedOut, cancelled };

        static ChildRun endedBy (Ending why)
        {
            ChildRun run;
            run.ending = why;
            return run;
        }

        Ending ending = Ending::failedToStart;
        juce::uint32 exitCode = unknownExitCode;
        juce::String output;
    };

    /** Runs a program, reading its output as it comes, until it has exited and its output has ended,
        the time is up or cancelled turns true. */
    ChildRun runBounded (const juce::StringArray& arguments, milliseconds timeout, const std::atomic<bool>& cancelled)
    {
        GroupedChild child;
        if (! child.start (arguments))
            return ChildRun::endedBy (ChildRun::Ending::failedToStart);

        const auto deadline = Clock::now() + timeout;
        OutputTail tail (VideoPageResolver::maxKeptOutputBytes);
        std::optional<Clock::time_point> exitedAt;
        bool outputOpen = true;

        for (;;)
        {
            if (cancelled.load (std::memory_order_acquire))
                return ChildRun::endedBy (ChildRun::Ending::cancelled);

            const auto now = Clock::now();
            if (now >= deadline)
                return ChildRun::endedBy (ChildRun::Ending::timedOut);

            if (! exitedAt && child.hasExited())
                exitedAt = now;

            // A descendant that inherited the output could otherwise hold the resolver for as long as it lives.
            if (exitedAt && (! outputOpen || now - *exitedAt >= exitGrace))
                break;

            const auto wait = std::min (pollInterval, std::chrono::ceil<milliseconds> (deadline - now));
            if (outputOpen)
                outputOpen = child.readOutput (tail, wait);
            else
                std::this_thread::sleep_for (wait);
        }

        auto run = ChildRun::endedBy (ChildRun::Ending::exited);
        run.exitCode = child.finish();
        run.output = tail.toString();
        return run;
    }

    juce::String findYtDlp (const std::atomic<bool>& cancelled)
    {
        const auto beside = juce::File::getSpecialLocation (juce::File::currentExecutableFile)
                                .getParentDirectory().getChildFile ("yt-dlp");
        if (beside.existsAsFile())
            return beside.getFullPathName();

        const auto probe = runBounded ({ "yt-dlp", "--version" }, milliseconds (VideoPageResolver::versionProbeTimeoutMs), cancelled);
        const bool answered = probe.ending == ChildRun::Ending::exited && probe.exitCode == 0 && probe.output.trim().isNotEmpty();
        return answered ? juce::String ("yt-dlp") : juce::String();
    }

    /** The media URL from what a finished yt-dlp printed, or empty with the reason in errorOut. */
    juce::String mediaUrlFrom (const ChildRun& run, juce::String& errorOut)
    {
        const auto output = run.output.trim();
        if (run.exitCode != 0 || output.isEmpty())
        {
            errorOut = "yt-dlp failed (exit=" + juce::String (run.exitCode) + ")";
            if (output.isNotEmpty())
                errorOut = OutsideText::brief (errorOut + ": " + OutsideText::brief (output));
            return {};
        }

        for (const auto& line : juce::StringArray::fromLines (output))
        {
            const auto trimmed = line.trim();
            if (trimmed.startsWith ("http://") || trimmed.startsWith ("https://"))
                return trimmed;
        }

        errorOut = OutsideText::brief ("yt-dlp returned unexpected output: " + OutsideText::brief (output));
        return {};
    }
}

juce::String VideoPageResolver::getYtDlpPath()
{
    return findYtDlp (neverCancelled);
}

bool VideoPageResolver::isAvailable()
{
    return getYtDlpPath().isNotEmpty();
}

juce::StringArray VideoPageResolver::buildArguments (const juce::String& ytDlpPath, const juce::String& url)
{
    // Passed as a list, never as one command line: the URL cannot add or change options.
    return { ytDlpPath, "-f", "worstaudio/worst", "-g", "--no-warnings", "--no-playlist", "--", url };
}

juce::String VideoPageResolver::resolve (const juce::String& url, juce::String& errorOut)
{
    return resolve (url, errorOut, neverCancelled, resolveTimeoutMs);
}

juce::String VideoPageResolver::resolve (const juce::String& url, juce::String& errorOut, const std::atomic<bool>& cancelled)
{
    return resolve (url, errorOut, cancelled, resolveTimeoutMs);
}

juce::String VideoPageResolver::resolve (const juce::String& url, juce::String& errorOut,
                                       const std::atomic<bool>& cancelled, int timeoutMs)
{
    const juce::String cancelledText ("yt-dlp cancelled");

    const auto path = findYtDlp (cancelled);
    if (cancelled.load (std::memory_order_acquire))
    {
        errorOut = cancelledText;
        return {};
    }
    if (path.isEmpty())
    {
        errorOut = "yt-dlp not found. Install yt-dlp and add it to PATH, or place yt-dlp in the application folder.";
        return {};
    }

    const auto run = runBounded (buildArguments (path, url), milliseconds (timeoutMs), cancelled);
    switch (run.ending)
    {
        case ChildRun::Ending::failedToStart:  errorOut = "Failed to start yt-dlp process"; return {};
        case ChildRun::Ending::timedOut:       errorOut = "yt-dlp timed out (" + juce::String (timeoutMs / 1000) + "s)"; return {};
        case ChildRun::Ending::cancelled:      errorOut = cancelledText; return {};
        case ChildRun::Ending::exited:         break;
    }
    return mediaUrlFrom (run, errorOut);
}
