// Mapping, growing and unmapping of a huge-page block.
#include "Tamzil_Host/Transcripts/TranscriptHugePageBlock.hpp"

#include <sys/mman.h>
#include <utility>

namespace tamzil::transcripts {
namespace {

constexpr std::size_t hugePageBytes = std::size_t{2} << 20;
constexpr std::size_t smallPageBytes = 4096;

}  // namespace

TranscriptHugePageBlock::TranscriptHugePageBlock(TranscriptHugePageBlock&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), capacity_(std::exchange(other.capacity_, 0)) {}

TranscriptHugePageBlock& TranscriptHugePageBlock::operator=(TranscriptHugePageBlock&& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(capacity_, other.capacity_);
    return *this;
}

TranscriptHugePageBlock::~TranscriptHugePageBlock() {
    if (data_) ::munmap(data_, capacity_);
}

bool TranscriptHugePageBlock::reserve(std::size_t bytes) {
    if (bytes <= capacity_) return true;
    const std::size_t capacity = (bytes + hugePageBytes - 1) / hugePageBytes * hugePageBytes;
    void* mapped = data_ ? ::mremap(data_, capacity_, capacity, MREMAP_MAYMOVE)
                         : ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return false;
    data_ = static_cast<char*>(mapped);
    capacity_ = capacity;
    ::madvise(data_, capacity_, MADV_HUGEPAGE);
    return true;
}

void TranscriptHugePageBlock::shrink(std::size_t bytes) {
    const std::size_t kept = (bytes + smallPageBytes - 1) / smallPageBytes * smallPageBytes;
    if (!data_ || kept >= capacity_) return;
    // The kernel splits a huge page cut here, so only what is kept stays resident.
    ::munmap(data_ + kept, capacity_ - kept);
    capacity_ = kept;
    if (capacity_ == 0) data_ = nullptr;
}

}  // namespace tamzil::transcripts
