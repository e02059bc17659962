#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>
#include <utility>

/** The memory behind a sample ring: address space mapped, not written, so that a page costs
    memory only once audio reaches it (a device source never does), and given back whole when
    the ring is emptied at the same size. Not thread-safe: its owner keeps the ring's users out
    while it changes. */
class RingStorage
{
public:
    /** Floats in one page. */
    static size_t pageSamples() noexcept;

    RingStorage() = default;
    ~RingStorage();

    /** Reserves room for this many floats (a multiple of pageSamples()) and gives back every
        page; keeps the reservation when the size is unchanged. False if the address space
        is not to be had, with nothing reserved. */
    bool reserve (size_t samples);

    void swap (RingStorage& other) noexcept
    {
        std::swap (samples, other.samples);
        std::swap (count, other.count);
    }

    float* data() noexcept               { return samples; }
    const float* data() const noexcept   { return samples; }

private:
    void unmap() noexcept;

    float* samples = nullptr;
    size_t count = 0;

    JUCE_DECLARE_NON_COPYABLE (RingStorage)
};
