#include "BasicAuth.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace BasicAuth
{
std::optional<Credentials> parseAuthorization (std::string_view value)
{
    const auto space = value.find (' ');
    if (space == std::string_view::npos || ! juce::String (juce::CharPointer_UTF8 (value.data()), space).equalsIgnoreCase ("basic"))
        return std::nullopt;

    auto encoded = value.substr (space);
    while (! encoded.empty() && encoded.front() == ' ')
        encoded.remove_prefix (1);

    juce::MemoryOutputStream decoded;
    if (encoded.empty() || encoded.size() > 4096
        || ! juce::Base64::convertFromBase64 (decoded, juce::String (std::string (encoded))))
        return std::nullopt;

    const std::string text (static_cast<const char*> (decoded.getData()), decoded.getDataSize());
    const auto colon = text.find (':');
    // crypt() ends a password at its first NUL: "secret\0anything" would pass as "secret".
    if (colon == std::string::npos || text.find ('\0') != std::string::npos)
        return std::nullopt;

    return Credentials { text.substr (0, colon), text.substr (colon + 1) };
}

bool isBcryptHash (const std::string& hash)
{
    const auto prefix = std::string_view (hash).substr (0, 4);
    if (prefix != "$2a$" && prefix != "$2b$" && prefix != "$2y$")
        return false;

    // The cost and salt as libxcrypt reads them; a hash it cannot use would deny everyone.
    const auto data = std::make_unique<crypt_data>();
    return ::crypt_rn ("", hash.c_str(), data.get(), (int) sizeof (crypt_data)) != nullptr;
}

bool matches (const std::string& password, const std::string& hash)
{
    const auto data = std::make_unique<crypt_data>();
    const char* const computed = ::crypt_rn (password.c_str(), hash.c_str(), data.get(), (int) sizeof (crypt_data));
    // Compared in constant time, so that how long a refusal takes tells nothing of the hash.
    const bool same = computed != nullptr && std::strlen (computed) == hash.size()
                   && CRYPTO_memcmp (computed, hash.data(), hash.size()) == 0;
    OPENSSL_cleanse (data.get(), sizeof (crypt_data));
    return same;
}
}

//==============================================================================
PasswordChecks::PasswordChecks (Limits limitsToUse, std::function<void()> onFinishedToUse)
    : limits (limitsToUse), onFinished (std::move (onFinishedToUse))
{
    for (int i = 0; i < std::max (limits.threads, 1); ++i)
        threads.emplace_back ([this] { runChecks(); });
}

PasswordChecks::~PasswordChecks()
{
    {
        const std::scoped_lock guard (lock);
        stopping = true;
        for (auto& job : jobs)
            OPENSSL_cleanse (job.password.data(), job.password.size());
        jobs.clear();
    }
    queued.notify_all();
    for (auto& thread : threads)
        thread.join();
}

PasswordChecks::Verdict PasswordChecks::check (std::uint64_t ticket, const BasicAuth::Credentials& credentials,
                                               const std::map<std::string, std::string>& users)
{
    if (users.empty())
        return Verdict::denied;

    Digest digest {};
    ::EVP_Digest (credentials.password.data(), credentials.password.size(), digest.data(), nullptr, ::EVP_sha256(), nullptr);

    const auto user = users.find (credentials.user);
    bool passedBefore = false;
    if (user != users.end())
    {
        if (const auto found = remembered.find (credentials.user); found != remembered.end())
        {
            const auto& entry = found->second;
            passedBefore = entry.hash == user->second && CRYPTO_memcmp (entry.digest.data(), digest.data(), digest.size()) == 0;
            if (passedBefore && Clock::now() - entry.passedAt < std::chrono::milliseconds (limits.rememberMs))
                return Verdict::granted;
        }
    }

    Job job { ticket, credentials.user, credentials.password,
              user != users.end() ? user->second : users.begin()->second,
              digest, passedBefore, user == users.end() };

    std::optional<std::uint64_t> pushedOut;
    {
        const std::scoped_lock guard (lock);
        if ((int) jobs.size() >= limits.maxQueued)
        {
            // Only a credential that passed before may take a place, from the newest stranger.
            if (! job.ahead || jobs.empty() || jobs.back().ahead)
                return Verdict::busy;
            pushedOut = jobs.back().ticket;
            OPENSSL_cleanse (jobs.back().password.data(), jobs.back().password.size());
            jobs.pop_back();
        }

        if (job.ahead)
            jobs.insert (std::find_if (jobs.begin(), jobs.end(), [] (const Job& j) { return ! j.ahead; }), std::move (job));
        else
            jobs.push_back (std::move (job));

        if (pushedOut)
            outcomes.push_back ({ *pushedOut, Verdict::busy, {}, {}, {} });
    }
    queued.notify_one();
    if (pushedOut)
        onFinished();

    return Verdict::pending;
}

std::vector<PasswordChecks::Finished> PasswordChecks::takeFinished()
{
    std::vector<Outcome> taken;
    {
        const std::scoped_lock guard (lock);
        taken.swap (outcomes);
    }

    std::vector<Finished> finished;
    for (auto& outcome : taken)
    {
        if (outcome.verdict == Verdict::granted)
            remembered[outcome.user] = { std::move (outcome.hash), outcome.digest, Clock::now() };
        finished.push_back ({ outcome.ticket, outcome.verdict });
    }
    return finished;
}

void PasswordChecks::runChecks()
{
    for (;;)
    {
        Job job;
        {
            std::unique_lock guard (lock);
            queued.wait (guard, [this] { return stopping || ! jobs.empty(); });
            if (stopping)
                return;
            job = std::move (jobs.front());
            jobs.pop_front();
        }

        const bool passed = BasicAuth::matches (job.password, job.hash) && ! job.unknownUser;
        OPENSSL_cleanse (job.password.data(), job.password.size());

        {
            const std::scoped_lock guard (lock);
            if (stopping)
                return;
            outcomes.push_back ({ job.ticket, passed ? Verdict::granted : Verdict::denied,
                                  std::move (job.user), std::move (job.hash), job.digest });
        }
        onFinished();
    }
}
