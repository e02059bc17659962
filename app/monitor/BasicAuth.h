#pragma once

#include <juce_core/juce_core.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

/** HTTP basic authentication against bcrypt hashes. */
namespace BasicAuth
{
    struct Credentials
    {
        std::string user, password;
    };

    /** The user and password of an Authorization header's value ("Basic <base64 of user:password>"). */
    std::optional<Credentials> parseAuthorization (std::string_view headerValue);

    /** Whether hash is a bcrypt hash ($2a$, $2b$ or $2y$) that libxcrypt takes. */
    bool isBcryptHash (const std::string& hash);

    /** Whether password hashes to hash; as slow as the hash's cost makes it. Any thread. */
    bool matches (const std::string& password, const std::string& hash);
}

/** Password checks for the endpoint's event loop, which must never wait for bcrypt (tens of ms
    each): they run on a few threads of their own behind a bounded queue, and a password that
    passed is remembered for a while, so a scraper that comes every 15 seconds costs one bcrypt
    a minute. However many wrong passwords arrive, they take no more than those threads; a
    credential that passed before is queued ahead of them when it is due again, so a flood of
    guesses cannot starve the scraper once it has been let in.

    check() and takeFinished() belong to one thread (the event loop's); the checks call
    onFinished from their own threads, after which takeFinished() has the outcome.
*/
class PasswordChecks
{
public:
    struct Limits
    {
        int threads = 2;
        int maxQueued = 16;
        int rememberMs = 60000;     // a password that passed is not checked again before this
    };

    enum class Verdict { granted, denied, pending, busy };

    struct Finished
    {
        std::uint64_t ticket;
        Verdict verdict;            // granted, denied or busy (pushed out by a known credential)
    };

    PasswordChecks (Limits limitsToUse, std::function<void()> onFinished);

    /** Waits for the checks under way. */
    ~PasswordChecks();

    /** Granted or denied at once when the outcome is known; pending when a check for ticket is
        queued (its outcome comes through takeFinished); busy when too many wait already.
        users: the configuration's user -> hash. */
    Verdict check (std::uint64_t ticket, const BasicAuth::Credentials& credentials,
                   const std::map<std::string, std::string>& users);

    std::vector<Finished> takeFinished();

private:
    using Clock = std::chrono::steady_clock;
    using Digest = std::array<unsigned char, 32>;

    struct Job
    {
        std::uint64_t ticket;
        std::string user, password, hash;
        Digest digest;
        bool ahead;                 // passed before: queued before the others
        bool unknownUser;           // checked all the same, so that the time taken tells nothing
    };

    struct Remembered
    {
        std::string hash;           // what the password was checked against: a changed hash forgets it
        Digest digest;
        Clock::time_point passedAt;
    };

    struct Outcome
    {
        std::uint64_t ticket;
        Verdict verdict;
        std::string user, hash;
        Digest digest;
    };

    void runChecks();

    const Limits limits;
    const std::function<void()> onFinished;

    std::map<std::string, Remembered> remembered;   // the loop's own

    std::mutex lock;
    std::condition_variable queued;
    std::deque<Job> jobs;
    std::vector<Outcome> outcomes;
    bool stopping = false;
    std::vector<std::thread> threads;

    JUCE_DECLARE_NON_COPYABLE (PasswordChecks)
};
