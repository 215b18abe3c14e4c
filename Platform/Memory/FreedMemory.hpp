// How the process sees the memory glibc's allocator keeps free, and hands it back to the system.
#pragma once

#include <chrono>
#include <cstddef>

namespace tamzil::platform {

// glibc keeps freed memory for reuse. A trim (malloc_trim) gives back the free pages inside
// every heap, but the free memory at the top of a heap only in the main one: the heaps glibc
// makes for threads that contend (arenas, up to eight per core) shrink their top only when a
// free finds it past the trim limit, which glibc's own tuning raises to twice its mmap
// threshold after large frees (12 MiB after 6 MB buffers), so after a burst each thread's heap
// kept up to that much free that no trim reached. So the host's threads share two heaps
// (useHostAllocator): the main one, which the trim empties, and one other, whose top keeps at
// most the trim limit; each thread still has its own cache of small blocks (glibc's tcache).
// Shared heaps serve several threads' large buffers at once, so glibc's tuning, sized for one
// thread's, is replaced by fixed limits that keep what its steady state gives large buffers:
// buffers of up to 32 MiB (a 6 MB read, a 12 MB frame) come from a heap and are reused, not
// fresh zeroed mappings, and a heap's top keeps up to 32 MiB free while work goes on. Once a
// burst is over FreedMemoryWatch's trim, off the I/O threads, gives back the rest.
class FreedMemory {
public:
    // What one look costs: a read of /proc/self/statm and the process's clock; the arenas untouched.
    struct Reading {
        std::size_t residentBytes = 0;
        // Processor time of all the process's threads so far.
        std::chrono::nanoseconds processorTime{0};
    };

    // Two heaps for all threads, with the fixed limits above. Before the process starts its
    // second thread: a thread that has allocated keeps the heap it has.
    static void useHostAllocator();
    static constexpr int heaps = 2;
    static constexpr int mmapThresholdBytes = 32 * 1024 * 1024;
    static constexpr int trimThresholdBytes = 32 * 1024 * 1024;

    static Reading read();
    // Free bytes in the allocator's arenas (mallinfo2's fordblks): what a trim can give back.
    // Walks the arenas' free lists under their locks: asked only once memory has grown.
    static std::size_t freeHeldBytes();
    // Hands the free pages of every arena back; walks the whole heap under the arenas'
    // locks (tens of milliseconds for a GiB of live heap): only off the I/O threads.
    static void returnToSystem();
};

}  // namespace tamzil::platform
