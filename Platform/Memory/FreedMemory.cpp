// The allocator's free memory as glibc reports it, the heaps the host's threads share, and the trim that hands it back.
#include "Platform/Memory/FreedMemory.hpp"

#include <malloc.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

namespace tamzil::platform {

namespace {

std::size_t residentBytes() {
    std::FILE* statm = std::fopen("/proc/self/statm", "re");
    if (!statm) return 0;
    unsigned long sizePages = 0, residentPages = 0;
    const int read = std::fscanf(statm, "%lu %lu", &sizePages, &residentPages);
    std::fclose(statm);
    if (read != 2) return 0;
    return static_cast<std::size_t>(residentPages) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

std::chrono::nanoseconds processorTime() {
    timespec now{};
    if (::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now) != 0) return std::chrono::nanoseconds(0);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

}  // namespace

void FreedMemory::useHostAllocator() {
    ::mallopt(M_ARENA_MAX, heaps);
    // Either limit set ends glibc's own tuning of both.
    ::mallopt(M_MMAP_THRESHOLD, mmapThresholdBytes);
    ::mallopt(M_TRIM_THRESHOLD, trimThresholdBytes);
}

FreedMemory::Reading FreedMemory::read() { return Reading{residentBytes(), processorTime()}; }

std::size_t FreedMemory::freeHeldBytes() { return ::mallinfo2().fordblks; }

void FreedMemory::returnToSystem() { ::malloc_trim(0); }

}  // namespace tamzil::platform
