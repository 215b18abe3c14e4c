// glibc's allocator tuned to hand large freed buffers back, and the trim after a burst.
#include "Platform/Memory/FreedMemory.hpp"

#include <malloc.h>

namespace tamzil::platform {

void FreedMemory::mapLargeBlocksAlone() {
    // Setting the threshold also stops glibc from raising it after large frees.
    ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(largeBlockBytes));
}

void FreedMemory::returnToSystem() { ::malloc_trim(0); }

}  // namespace tamzil::platform
