#include "RingStorage.h"

#include <sys/mman.h>
#include <unistd.h>

size_t RingStorage::pageSamples() noexcept
{
    static const size_t samples = (size_t) sysconf (_SC_PAGESIZE) / sizeof (float);
    return samples;
}

RingStorage::~RingStorage()
{
    unmap();
}

void RingStorage::unmap() noexcept
{
    if (samples != nullptr)
        munmap (samples, count * sizeof (float));
    samples = nullptr;
    count = 0;
}

bool RingStorage::reserve (size_t newCount)
{
    jassert (newCount % pageSamples() == 0);
    if (newCount == count && samples != nullptr)
    {
        madvise (samples, count * sizeof (float), MADV_DONTNEED);
        return true;
    }

    unmap();
    if (newCount == 0)
        return false;

    // Not counted against the commit limit: only the pages audio reaches are ever backed.
    auto* mapped = mmap (nullptr, newCount * sizeof (float), PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapped == MAP_FAILED)
        return false;

    samples = static_cast<float*> (mapped);
    count = newCount;
    return true;
}
