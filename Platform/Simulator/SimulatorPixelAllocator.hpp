// Where a frame's pixel bytes live: the heap, or a page-aligned mapping of their own for the capture's kept buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace tamzil::platform {

// A frame copied row by row runs at its fastest when its rows start where the X image's rows
// start, on a page (a cache line at least); a heap block starts 16 bytes into one, or anywhere,
// and the copy into it took up to twice as long. The capture's kept buffers therefore take a
// mapping each (made once, at the pool's growth, and given back to the system when let go, so
// they never sit in an allocator's heap); every other buffer stays on the heap as before.
class SimulatorPixelAllocator {
public:
    using value_type = std::uint8_t;
    using propagate_on_container_copy_assignment = std::true_type;
    using propagate_on_container_move_assignment = std::true_type;
    using propagate_on_container_swap = std::true_type;
    using is_always_equal = std::false_type;
    // Bytes only: the one element type a frame's vector holds.
    template <class Other>
    struct rebind {
        static_assert(std::is_same_v<Other, std::uint8_t>);
        using other = SimulatorPixelAllocator;
    };

    constexpr SimulatorPixelAllocator() noexcept = default;
    // The kept buffers' kind: each block a page-aligned mapping of its own.
    static SimulatorPixelAllocator ownMappings() noexcept { return SimulatorPixelAllocator(true); }

    std::uint8_t* allocate(std::size_t bytes);
    void deallocate(std::uint8_t* block, std::size_t bytes) noexcept;
    // A copy of a frame is an ordinary buffer.
    SimulatorPixelAllocator select_on_container_copy_construction() const noexcept { return {}; }

    bool mapped() const noexcept { return mapped_; }
    friend bool operator==(const SimulatorPixelAllocator&, const SimulatorPixelAllocator&) noexcept = default;

private:
    explicit constexpr SimulatorPixelAllocator(bool mapped) noexcept : mapped_(mapped) {}

    bool mapped_ = false;
};

}  // namespace tamzil::platform
