// Frame pixel bytes on the heap, or in page-aligned mappings of their own.
#include "Platform/Simulator/SimulatorPixelAllocator.hpp"

#include <new>

#include <sys/mman.h>
#include <unistd.h>

namespace tamzil::platform {
namespace {

std::size_t wholePages(std::size_t bytes) {
    static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return (bytes + page - 1) / page * page;
}

}  // namespace

std::uint8_t* SimulatorPixelAllocator::allocate(std::size_t bytes) {
    if (!mapped_) return static_cast<std::uint8_t*>(::operator new(bytes));
    void* block = ::mmap(nullptr, wholePages(bytes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) throw std::bad_alloc();
    return static_cast<std::uint8_t*>(block);
}

void SimulatorPixelAllocator::deallocate(std::uint8_t* block, std::size_t bytes) noexcept {
    if (!mapped_) {
        ::operator delete(block);
        return;
    }
    ::munmap(block, wholePages(bytes));
}

}  // namespace tamzil::platform
