// InotifyWatchLimit: the limits read from /proc, the host's count, the fair parts of its roots and the stand-in's refusal.
#include "Platform/FileEvents/InotifyWatchLimit.hpp"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <utility>
#include <vector>

namespace tamzil::platform {

namespace {

std::size_t numberIn(const char* path) {
    std::ifstream file(path);
    std::size_t value = 0;
    file >> value;
    return file ? value : 0;
}

}  // namespace

std::shared_ptr<InotifyWatchLimit> InotifyWatchLimit::ofThisUser() {
    static const std::shared_ptr<InotifyWatchLimit> shared(new InotifyWatchLimit(0));
    return shared;
}

std::shared_ptr<InotifyWatchLimit> InotifyWatchLimit::standIn(std::size_t watches) {
    return std::shared_ptr<InotifyWatchLimit>(new InotifyWatchLimit(watches));
}

InotifyWatchLimit::Reading InotifyWatchLimit::read() const {
    if (standIn_) return {standIn_, "max_user_watches " + std::to_string(standIn_)};
    // The machine's file shows the first user namespace's limit wherever it is read; this one, the reader's own.
    const std::size_t machine = numberIn("/proc/sys/fs/inotify/max_user_watches");
    const std::size_t ownNamespace = numberIn("/proc/sys/user/max_inotify_watches");
    if (ownNamespace && (!machine || ownNamespace < machine))
        return {ownNamespace, "max_inotify_watches " + std::to_string(ownNamespace) + " of this user namespace"};
    if (machine) return {machine, "max_user_watches " + std::to_string(machine)};
    return {0, "the per-user inotify watch limit"};
}

bool InotifyWatchLimit::take() {
    if (!standIn_) {
        ++held_;
        return true;
    }
    std::size_t now = held_.load();
    do {
        if (now >= standIn_) return false;
    } while (!held_.compare_exchange_weak(now, now + 1));
    return true;
}

void InotifyWatchLimit::giveBack(std::size_t watches) { held_ -= watches; }

std::unique_ptr<InotifyWatchLimit::Share> InotifyWatchLimit::join(const Reading& reading, Shrink shrink, Grow grow) {
    Member* member = nullptr;
    {
        std::lock_guard guard(lock_);
        reading_ = reading;
        members_.push_back(Member{std::move(shrink), std::move(grow)});
        member = &members_.back();
    }
    shareAgain(nullptr);
    return std::unique_ptr<Share>(new Share(shared_from_this(), member));
}

std::size_t InotifyWatchLimit::budget() const {
    const std::size_t whole =
        reading_.watches ? reading_.watches - reserveOf(reading_.watches) : SIZE_MAX;
    return std::min(whole, learnedBudget_);
}

// Roots that hold all they need keep it while it is less than an equal part of what is left;
// the others (still walking, or refused once) share the rest equally.
std::size_t InotifyWatchLimit::fairPart(const Member* asking) const {
    const std::size_t total = budget();
    if (total == SIZE_MAX) return SIZE_MAX;
    std::vector<std::size_t> needs;
    std::size_t sharing = 0;
    for (const auto& member : members_) {
        if (&member == asking || member.walking || member.capped)
            ++sharing;
        else
            needs.push_back(member.held);
    }
    std::sort(needs.begin(), needs.end());
    std::size_t remaining = total;
    sharing += needs.size();
    for (const std::size_t need : needs) {
        if (need > remaining / sharing) break;
        remaining -= need;
        --sharing;
    }
    return sharing ? remaining / sharing : remaining;
}

std::string InotifyWatchLimit::partText(std::size_t part) const {
    if (members_.size() <= 1)
        return reading_.name + ": one root holds at most " + std::to_string(part) + ", " +
               std::to_string(reading_.watches - std::min(part, reading_.watches)) + " are left for other roots";
    const std::size_t total = budget();
    return reading_.name + ": " + std::to_string(members_.size()) + " roots share " + std::to_string(total) +
           ", this one holds at most " + std::to_string(part) + "; " +
           std::to_string(reading_.watches - std::min(total, reading_.watches)) + " are left for others";
}

std::vector<InotifyWatchLimit::Telling> InotifyWatchLimit::tellingsOfPart(const Pick& pick) {
    std::vector<Telling> tellings;
    std::lock_guard guard(lock_);
    const std::size_t part = fairPart(nullptr);
    if (part == SIZE_MAX) return tellings;
    const std::string why = partText(part);
    for (auto& member : members_)
        if (auto telling = pick(member, part, why)) tellings.push_back(std::move(telling));
    return tellings;
}

std::size_t InotifyWatchLimit::shareAgain(const Member* quiet) {
    std::size_t given = 0;
    const auto pick = [&given, quiet](Member& member, std::size_t part, const std::string& why) -> Telling {
        if (member.held <= part) return {};
        member.capped = true;
        if (!member.shrink) return {};
        return [&given, shrink = member.shrink, part, why = &member == quiet ? std::string() : why] {
            given += shrink(part, why);
        };
    };
    const auto cuts = tellingsOfPart(pick);
    // Without the lock: each shrink takes its stream's lock and gives back here.
    for (const auto& cut : cuts) cut();
    return given;
}

void InotifyWatchLimit::growAgain() {
    // Under a part the kernel taught, only up to it: that is the room the kernel is known to have.
    const auto growths = tellingsOfPart([](Member& member, std::size_t part, const std::string& why) -> Telling {
        if (!member.capped || member.held >= part || !member.grow) return {};
        // It walks again: until that walk ends it shares as one that would take more.
        member.capped = false;
        member.walking = true;
        return [grow = member.grow, part, why] { grow(part, why); };
    });
    for (const auto& growth : growths) growth();
}

InotifyWatchLimit::Share::~Share() { leave(); }

void InotifyWatchLimit::Share::leave() {
    {
        std::lock_guard guard(limit_->lock_);
        if (!member_) return;
        limit_->held_ -= member_->held;
        limit_->members_.remove_if([this](const Member& member) { return &member == member_; });
        member_ = nullptr;
        // What a refusal taught stays while the host watches any root: the programs that held the
        // rest are still there, and the next refusal would only cut the roots again.
        if (limit_->members_.empty()) limit_->learnedBudget_ = SIZE_MAX;
    }
    limit_->growAgain();
}

InotifyWatchLimit::Share::Verdict InotifyWatchLimit::Share::take(bool ownWatch) {
    std::lock_guard guard(limit_->lock_);
    if (!member_) return Verdict::limitMet;
    if (!ownWatch && member_->held >= limit_->fairPart(member_)) {
        member_->capped = true;
        return Verdict::partMet;
    }
    if (limit_->standIn_ && limit_->held_ >= limit_->standIn_) return Verdict::limitMet;
    ++limit_->held_;
    ++member_->held;
    return Verdict::granted;
}

void InotifyWatchLimit::Share::giveBack(std::size_t watches) {
    std::lock_guard guard(limit_->lock_);
    if (!member_) return;  // given back whole when it left
    member_->held -= std::min(watches, member_->held);
    limit_->held_ -= watches;
}

void InotifyWatchLimit::Share::walkEnded() {
    std::lock_guard guard(limit_->lock_);
    if (member_) member_->walking = false;
}

void InotifyWatchLimit::Share::walkAgain() {
    std::lock_guard guard(limit_->lock_);
    if (!member_) return;
    member_->walking = true;
    member_->capped = false;
}

std::size_t InotifyWatchLimit::Share::held() const {
    std::lock_guard guard(limit_->lock_);
    return member_ ? member_->held : 0;
}

std::string InotifyWatchLimit::Share::partMet(std::size_t* part) {
    std::lock_guard guard(limit_->lock_);
    if (!member_) return {};
    const std::size_t fair = limit_->fairPart(member_);
    if (part) *part = fair;
    return limit_->partText(fair);
}

std::string InotifyWatchLimit::Share::limitMet(std::size_t* part) {
    std::size_t heldByHost = 0;
    std::size_t heldHere = 0;
    const Member* me = nullptr;  // told apart only by its address: it may leave meanwhile
    {
        std::lock_guard guard(limit_->lock_);
        if (!member_) return {};
        heldByHost = limit_->held_;
        heldHere = member_->held;
        std::size_t roots = 0;
        for (const auto& member : limit_->members_) roots += member.held;
        const auto& reading = limit_->reading_;
        const std::size_t reserve = reserveOf(reading.watches ? reading.watches : heldByHost);
        const std::size_t giving = std::min(reserve, (roots + 1) / 2);
        limit_->learnedBudget_ = std::min(limit_->learnedBudget_, roots - giving);
        member_->capped = true;
        me = member_;
    }
    const std::size_t given = limit_->shareAgain(me);
    std::lock_guard guard(limit_->lock_);
    if (part && member_) *part = limit_->fairPart(member_);
    return limit_->reading_.name + " met with " + std::to_string(heldByHost) + " watches of this host, " +
           std::to_string(heldHere) + " of them under this root; " + std::to_string(given) +
           " given back for other roots";
}

}  // namespace tamzil::platform
