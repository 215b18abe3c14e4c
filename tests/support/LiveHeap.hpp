// The bytes this test process's heap holds now: the sanitizer's own count under ASan, else the C library's.
#pragma once

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define TAMZIL_TESTS_LIVE_HEAP_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAMZIL_TESTS_LIVE_HEAP_ASAN 1
#endif
#endif

#ifdef TAMZIL_TESTS_LIVE_HEAP_ASAN
#include <sanitizer/allocator_interface.h>
#else
#include <malloc.h>
#endif

namespace tamzil::testing {

inline std::size_t liveHeapBytes() {
#ifdef TAMZIL_TESTS_LIVE_HEAP_ASAN
    return __sanitizer_get_current_allocated_bytes();
#else
    const auto info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

}  // namespace tamzil::testing
