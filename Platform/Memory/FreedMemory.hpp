// How the process sees the memory glibc's allocator keeps free, and hands it back to the system.
#pragma once

#include <chrono>
#include <cstddef>

namespace tamzil::platform {

// glibc keeps freed memory for reuse: its arenas shrink only from their top, and large
// buffers freed inside them stay resident. glibc's own tuning (a mmap threshold that rises
// after large frees, so repeated large buffers reuse arena memory) is left as it is: it is
// what keeps large reads and frame buffers fast. What stays behind after a burst is handed
// back by a trim, which FreedMemoryWatch decides and runs off the I/O threads.
class FreedMemory {
public:
    // What one look costs: a read of /proc/self/statm and the process's clock; the arenas untouched.
    struct Reading {
        std::size_t residentBytes = 0;
        // Processor time of all the process's threads so far.
        std::chrono::nanoseconds processorTime{0};
    };

    static Reading read();
    // Free bytes in the allocator's arenas (mallinfo2's fordblks): what a trim can give back.
    // Walks the arenas' free lists under their locks: asked only once memory has grown.
    static std::size_t freeHeldBytes();
    // Hands the free pages of every arena back; walks the whole heap under the arenas'
    // locks (tens of milliseconds for a GiB of live heap): only off the I/O threads.
    static void returnToSystem();
};

}  // namespace tamzil::platform
