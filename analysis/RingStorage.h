#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>

/** The memory behind a sample ring: address space reserved up front, so that a page costs
    memory only while audio is in it. The consumer gives drained pages back with release();
    the next write to one finds it zeroed and fresh. Not thread-safe by itself: the ring's
    owner keeps a page it releases out of the producer's reach. */
class RingStorage
{
public:
    /** Floats in one page: released ranges are whole pages of this many samples. */
    static size_t pageSamples() noexcept;

    RingStorage() = default;
    ~RingStorage();

    /** Reserves room for this many floats (a multiple of pageSamples()) and gives back every
        page; keeps the reservation when the size is unchanged. False if the address space
        is not to be had, with nothing reserved. */
    bool reserve (size_t samples);

    float* data() noexcept               { return samples; }
    const float* data() const noexcept   { return samples; }
    size_t size() const noexcept         { return count; }

    /** Gives back the pages of [firstSample, firstSample + numSamples), which must be whole
        pages inside the storage. */
    void release (size_t firstSample, size_t numSamples) noexcept;

private:
    void unmap() noexcept;

    float* samples = nullptr;
    size_t count = 0;

    JUCE_DECLARE_NON_COPYABLE (RingStorage)
};
