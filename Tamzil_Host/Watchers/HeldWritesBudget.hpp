// The one byte budget that every watched root's writes held for files.db share, the initial loads' batches with them.
#pragma once

#include <cstddef>
#include <mutex>

namespace tamzil::watchers {

// Guarded by one lock; any thread. What a root holds while files.db does not answer is charged
// here, so however many roots wait, they hold at most `limit` bytes together; a write that does
// not fit is dropped by its root, which is rescanned once files.db answers.
class HeldWritesBudget {
public:
    explicit HeldWritesBudget(std::size_t limit) : limit_(limit) {}

    // Takes the bytes when they fit; false, taking nothing, when they do not.
    bool take(std::size_t bytes);
    void giveBack(std::size_t bytes);
    std::size_t held() const;
    std::size_t limit() const { return limit_; }

private:
    const std::size_t limit_;
    mutable std::mutex mutex_;
    std::size_t held_ = 0;
};

}  // namespace tamzil::watchers
