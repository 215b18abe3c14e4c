// The user's inotify watch limit as the host's streams share it: which limit applies, the host's reserve, each root's part.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

namespace tamzil::platform {

// Every stream of the host counts its watches here. The host keeps a reserve of a tenth of the
// limit against the sum of its roots; what is left is shared fairly among the roots watched:
// a root that needs less than an equal part keeps what it needs, the others share the rest
// equally, so a new root takes back from the largest and the parts do not depend on which root
// came first. Where the kernel refuses first (the user's other programs hold the rest), the
// host's part is lowered to what its roots held less a reserve's worth, at most half of it,
// and shared again; that lowered part holds until every root of the host has gone. A new
// root whose own watch is refused teaches the same, so the roots cut meanwhile do not grow
// back into room the kernel no longer has, ahead of the next root that starts. A root
// that goes shares again: the roots cut below their need are told their new part and take
// their folders back (under a part the kernel taught, as far as that part goes). A stand-in
// plays the kernel's refusal at a count a test chooses.
class InotifyWatchLimit : public std::enable_shared_from_this<InotifyWatchLimit> {
    struct Member;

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

    // Asked to keep at most `watches` of a root (its newest go first), with what the log says of
    // why ("" to say nothing); returns how many it gave back.
    using Shrink = std::function<std::size_t(std::size_t watches, const std::string& why)>;
    // Told that a root cut below its need may now hold `watches`, with what the log says of it;
    // it walks its tree again as far as that part lets it. Never called with the limit's lock held.
    using Grow = std::function<void(std::size_t watches, const std::string& why)>;

    // One root's part. Its stream calls it under the stream's own lock; a shrink is never
    // called with the limit's lock held.
    class Share {
    public:
        enum class Verdict { granted, partMet, limitMet };
        ~Share();
        // Counts a watch about to be made. The root's own watches (its folder, its shallow
        // folders) pass by the fair part: only the limit itself refuses them.
        Verdict take(bool ownWatch);
        void giveBack(std::size_t watches);
        // The root's walk ended: unless it was refused or shrunk, it holds all it needs.
        void walkEnded();
        // The root walks its tree again (its part grew, or its folder came back): until walkEnded
        // it shares as a root that would take more.
        void walkAgain();
        // The kernel refused a watch (ENOSPC): the host's part is lowered and shared again, every
        // root shrunk to its new part. Returns what the log says (the counts met and given back).
        // With `part`, the most this root may hold once shared again. A root's own watch refused
        // teaches it as well.
        std::string limitMet(std::size_t* part = nullptr);
        // What the log says when this root met its fair part, and that part.
        std::string partMet(std::size_t* part = nullptr);
        std::size_t held() const;
        // The root is no longer watched: its part goes to the others, which are shared again at
        // once (those cut below their need told their new part). Idempotent; every call after it
        // is a no-op.
        void leave();

    private:
        friend class InotifyWatchLimit;
        Share(std::shared_ptr<InotifyWatchLimit> limit, Member* member) : limit_(std::move(limit)), member_(member) {}
        std::shared_ptr<InotifyWatchLimit> limit_;
        Member* member_;  // a node of the limit's list, which keeps its place; null once left
    };

    // The one the host's streams share when they are given none.
    static std::shared_ptr<InotifyWatchLimit> ofThisUser();
    // Tests: a per-user limit of `watches`, refused as the kernel would once the streams sharing it hold that many.
    static std::shared_ptr<InotifyWatchLimit> standIn(std::size_t watches);

    // Read at each call: the lower of this user namespace's max_inotify_watches and the
    // machine's max_user_watches (the kernel charges a watch against both).
    Reading read() const;
    // What the host leaves for the user's other programs and its next roots: a tenth of the limit.
    static std::size_t reserveOf(std::size_t limit) { return limit / 10; }

    // A new root's part: the parts are shared again with it, the roots above the new part shrunk
    // (before this returns). Drop the share when the root's watches are all given back.
    std::unique_ptr<Share> join(const Reading& reading, Shrink shrink, Grow grow = {});

    // Counts a watch about to be made outside any root's part (tests: the user's other programs);
    // false where the stand-in's limit is met (the kernel's own refusal comes from inotify_add_watch).
    bool take();
    void giveBack(std::size_t watches);
    std::size_t held() const { return held_; }

private:
    explicit InotifyWatchLimit(std::size_t standIn) : standIn_(standIn) {}
    struct Member {
        Shrink shrink;
        Grow grow;
        std::size_t held = 0;
        bool walking = true;
        bool capped = false;  // refused or shrunk once: it would take more
    };

    // Under lock_: the most a root that would take more may hold.
    std::size_t fairPart(const Member* asking) const;
    std::size_t budget() const;
    // Shrinks every root above its part (`quiet` without a log line); called without lock_.
    // Returns how many watches were given back.
    std::size_t shareAgain(const Member* quiet);
    // Under lock_, each root is handed to `pick` with the fair part and what the log says of it; what
    // it is to be told (nothing: none) is told after, without the lock, as each takes its stream's lock.
    using Telling = std::function<void()>;
    using Pick = std::function<Telling(Member& member, std::size_t part, const std::string& why)>;
    std::vector<Telling> tellingsOfPart(const Pick& pick);
    // After a root left: every root cut below the new part is told it (called without lock_).
    void growAgain();
    std::string partText(std::size_t part) const;

    std::size_t standIn_;  // 0: the kernel's limit
    std::atomic<std::size_t> held_{0};
    mutable std::mutex lock_;
    std::list<Member> members_;
    Reading reading_;
    // Lowered where the kernel refused first; back to the whole once the host's last root goes
    // (the user's other programs that made the kernel refuse are still there while any is watched).
    std::size_t learnedBudget_ = SIZE_MAX;
};

}  // namespace tamzil::platform
