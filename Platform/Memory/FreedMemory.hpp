// How the process hands memory it freed back to the system (glibc's allocator).
#pragma once

#include <cstddef>

namespace tamzil::platform {

// glibc keeps freed pages for reuse: it raises its mmap threshold after each large free,
// so later large buffers (replies of several MiB) land in the arenas, which shrink only
// from their top. Fixing the threshold keeps such buffers mapped and unmapped on their
// own; a trim after a burst returns what the arenas still keep.
class FreedMemory {
public:
    // Blocks of this size and more are mapped for themselves and unmapped when freed.
    static constexpr std::size_t largeBlockBytes = 1024 * 1024;

    // Once, at program start, before the threads.
    static void mapLargeBlocksAlone();
    // Hands the free pages of every arena back; costs a walk of the heap, so callers run
    // it once a burst is over, not per request.
    static void returnToSystem();
};

}  // namespace tamzil::platform
