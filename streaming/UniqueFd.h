#pragma once

#include <juce_core/juce_core.h>

#include <utility>

#include <unistd.h>

/** Owns one POSIX file descriptor and closes it when it goes or is replaced. */
class UniqueFd
{
public:
    UniqueFd() = default;
    explicit UniqueFd (int fdToOwn) noexcept : fd (fdToOwn) {}
    UniqueFd (UniqueFd&& other) noexcept : fd (std::exchange (other.fd, -1)) {}
    UniqueFd& operator= (UniqueFd&& other) noexcept { reset (std::exchange (other.fd, -1)); return *this; }
    ~UniqueFd() { reset(); }

    int get() const noexcept        { return fd; }
    bool isValid() const noexcept   { return fd >= 0; }

    void reset (int newFd = -1) noexcept
    {
        if (fd >= 0)
            ::close (fd);
        fd = newFd;
    }

private:
    int fd = -1;

    JUCE_DECLARE_NON_COPYABLE (UniqueFd)
};
