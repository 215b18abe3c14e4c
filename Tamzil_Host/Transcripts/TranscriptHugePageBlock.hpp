// Memory mapped on its own for large buffers, in huge pages where the kernel gives them.
#pragma once

#include <cstddef>

namespace tamzil::transcripts {

// Each small page is a fault of its own when first touched, and on a virtual machine a fault
// costs tens of microseconds: a buffer of many megabytes written once pays more for its pages
// than for its bytes. The block is handed back whole when it goes.
class TranscriptHugePageBlock {
public:
    TranscriptHugePageBlock() = default;
    TranscriptHugePageBlock(TranscriptHugePageBlock&& other) noexcept;
    TranscriptHugePageBlock& operator=(TranscriptHugePageBlock&& other) noexcept;
    TranscriptHugePageBlock(const TranscriptHugePageBlock&) = delete;
    TranscriptHugePageBlock& operator=(const TranscriptHugePageBlock&) = delete;
    ~TranscriptHugePageBlock();

    // At least this many bytes, the ones written kept; the block may move. False if the memory cannot be had.
    bool reserve(std::size_t bytes);
    // Hands back the pages past the first `bytes` (rounded up to a small page), the rest kept in place.
    void shrink(std::size_t bytes);
    char* data() const { return data_; }
    std::size_t capacity() const { return capacity_; }

private:
    char* data_ = nullptr;
    std::size_t capacity_ = 0;
};

}  // namespace tamzil::transcripts
