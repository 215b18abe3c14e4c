// The user's inotify watch limit as the host's streams share it: which limit applies, the reserve, the host's count.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <memory>
#include <string>
#include <system_error>

namespace tamzil::platform {

// Every stream of the host counts its watches here. One root holds at most the limit less
// the reserve, so the reserve stays for other roots; a root that meets the kernel's refusal
// first (the user's other programs or other roots hold the rest) gives its newest watches
// back, a reserve's worth but at most half of its own. A stand-in plays the kernel's refusal
// at a count a test chooses.
class InotifyWatchLimit {
public:
    // The limit that applies and how a log line names it ("max_user_watches 206309").
    struct Reading {
        std::size_t watches = 0;  // 0: unknown
        std::string name;
    };

    // A root's first watch refused for the limit: nothing of the root can be watched.
    class Reached : public std::system_error {
    public:
        explicit Reached(std::string description)
            : std::system_error(ENOSPC, std::generic_category(), description), description_(std::move(description)) {}
        // Names the limit and the count met, without the system's text.
        const std::string& description() const { return description_; }

    private:
        std::string description_;
    };

    // The one the host's streams share when they are given none.
    static std::shared_ptr<InotifyWatchLimit> ofThisUser();
    // Tests: a per-user limit of `watches`, refused as the kernel would once the streams sharing it hold that many.
    static std::shared_ptr<InotifyWatchLimit> standIn(std::size_t watches);

    // Read at each call: the lower of this user namespace's max_inotify_watches and the
    // machine's max_user_watches (the kernel charges a watch against both).
    Reading read() const;
    // What one root leaves for the others: a tenth of the limit.
    static std::size_t reserveOf(std::size_t limit) { return limit / 10; }

    // Counts a watch about to be made; false where the stand-in's limit is met (the kernel's own refusal
    // comes from inotify_add_watch).
    bool take();
    void giveBack(std::size_t watches);
    std::size_t held() const { return held_; }

private:
    explicit InotifyWatchLimit(std::size_t standIn) : standIn_(standIn) {}

    std::size_t standIn_;  // 0: the kernel's limit
    std::atomic<std::size_t> held_{0};
};

}  // namespace tamzil::platform
