// How the process sees the memory glibc's allocator keeps free, and hands it back to the system.
#pragma once

#include <chrono>
#include <cstddef>

namespace tamzil::platform {

// glibc keeps freed memory for reuse, and its own tuning (a mmap threshold that rises after
// large frees, so repeated large buffers reuse heap memory instead of fresh zeroed mappings)
// is what keeps large reads and frame buffers fast; it stays. A trim (malloc_trim) gives back
// the free pages inside every heap, but the free memory at the top of a heap only in the main
// one: the heaps glibc makes for threads that contend (arenas) shrink their top only when a
// free finds it past the trim limit, which that tuning raises to twice the mmap threshold
// (12 MiB after 6 MB buffers), so after a burst each thread's heap kept up to that much free.
// So the host keeps every thread on the one main heap (shareOneArena): each thread still has
// its own cache of small blocks (glibc's tcache), and after a burst FreedMemoryWatch's trim,
// off the I/O threads, reaches all of the free memory.
class FreedMemory {
public:
    // What one look costs: a read of /proc/self/statm and the process's clock; the arenas untouched.
    struct Reading {
        std::size_t residentBytes = 0;
        // Processor time of all the process's threads so far.
        std::chrono::nanoseconds processorTime{0};
    };

    // Every thread allocates from the main heap. Before the process starts its second thread:
    // a thread that has allocated keeps the heap it has.
    static void shareOneArena();

    static Reading read();
    // Free bytes in the allocator's arenas (mallinfo2's fordblks): what a trim can give back.
    // Walks the arenas' free lists under their locks: asked only once memory has grown.
    static std::size_t freeHeldBytes();
    // Hands the free pages of every arena back; walks the whole heap under the arenas'
    // locks (tens of milliseconds for a GiB of live heap): only off the I/O threads.
    static void returnToSystem();
};

}  // namespace tamzil::platform
