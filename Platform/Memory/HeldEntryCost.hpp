// What an entry held in a queue or a table weighs beyond the bytes of its texts, so that many tiny entries count too.
#pragma once

#include <cstddef>

namespace tamzil::platform {

// The allocator's bookkeeping of one heap allocation.
inline constexpr std::size_t allocationBookkeepingBytes = 16;

// An entry's slot (its own size) and the bookkeeping of each allocation it owns.
template <class Entry>
constexpr std::size_t heldEntryCost(std::size_t allocations) {
    return sizeof(Entry) + allocations * allocationBookkeepingBytes;
}

} // namespace tamzil::platform
