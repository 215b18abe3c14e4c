// PendingMirrorWrites: the versions a root's changes left, held in order until files.db stores them.
#include "Tamzil_Host/Watchers/PendingMirrorWrites.hpp"

#include <utility>

namespace tamzil::watchers {

std::optional<files::FileMirror::Snapshot> PendingMirrorWrites::replacedVersion(
    bool deletion, const std::optional<files::FileMirror::Snapshot>& current, const Stored& stored) {
    if (!stored.known || !stored.version) return std::nullopt;
    if (deletion) return stored.version->hash.empty() ? std::nullopt : stored.version;
    if (!current || files::FileMirror::sameVersion(*stored.version, *current)) return std::nullopt;
    return stored.version;
}

std::optional<PendingMirrorWrites::Write> PendingMirrorWrites::writeFor(
    const std::string& rootDir, const std::string& relativePath, bool deletion,
    const std::optional<files::FileMirror::Snapshot>& current, const Stored& stored) {
    Write write;
    if (deletion) {
        if (stored.known && (!stored.version || stored.version->hash.empty())) return std::nullopt;
        write.deletion = true;
        write.version.rootDir = rootDir;  // the row cleared, as markDeleted leaves it
        write.version.path = relativePath;
        return write;
    }
    if (!current) return std::nullopt;
    if (stored.known && stored.version && files::FileMirror::sameVersion(*stored.version, *current)) return std::nullopt;
    write.version = *current;
    return write;
}

PendingMirrorWrites::Lookup PendingMirrorWrites::lookup(const std::string& relativePath) const {
    std::lock_guard guard(mutex_);
    const auto found = byPath_.find(relativePath);
    if (found != byPath_.end()) return {Known::held, bySequence_.at(found->second).version};
    return {lost_ ? Known::lost : Known::no, std::nullopt};
}

PendingMirrorWrites::~PendingMirrorWrites() { budget_->giveBack(bytes_); }

std::size_t PendingMirrorWrites::costOf(const files::FileMirror::Snapshot& version) {
    return version.content.size() + version.path.size() + version.rootDir.size() + version.hash.size() + 64;
}

std::size_t PendingMirrorWrites::costOf(const Write& write) { return costOf(write.version); }

PendingMirrorWrites::Added PendingMirrorWrites::add(Write write) {
    std::lock_guard guard(mutex_);
    Added added;
    if (ended_) return added;
    write.sequence = nextSequence_++;
    if (const auto earlier = byPath_.find(write.version.path); earlier != byPath_.end()) removeLocked(earlier);
    const std::size_t cost = costOf(write);
    if (bySequence_.size() + 1 > limits_.files || !budget_->take(cost)) {
        const std::string why = "more than " + std::to_string(limits_.files) + " files or " +
                                std::to_string(budget_->limit()) + " bytes of changes waited to be stored";
        if (!lost_) added.firstDropped = why;
        dropLocked(write, why);
        lost_ = true;
    } else {
        bytes_ += cost;
        byPath_[write.version.path] = write.sequence;
        bySequence_.emplace(write.sequence, std::move(write));
    }
    added.startWriter = !writing_;
    writing_ = true;
    return added;
}

std::optional<PendingMirrorWrites::Write> PendingMirrorWrites::next() {
    std::vector<Write> first = nextBatch(1);
    if (first.empty()) return std::nullopt;
    return std::move(first.front());
}

std::vector<PendingMirrorWrites::Write> PendingMirrorWrites::nextBatch(std::size_t most) {
    std::lock_guard guard(mutex_);
    std::vector<Write> oldest;
    if (ended_ || bySequence_.empty()) {
        writing_ = false;
        if (!ended_ && (spell_.waited || spell_.notStored > 0)) finished_ = spell_;
        spell_ = CatchUp{};
        lost_ = false;
        return oldest;
    }
    for (auto it = bySequence_.begin(); it != bySequence_.end() && oldest.size() < most; ++it) oldest.push_back(it->second);
    return oldest;
}

void PendingMirrorWrites::removeLocked(std::map<std::string, std::uint64_t>::iterator byPath) {
    const auto found = bySequence_.find(byPath->second);
    const std::size_t cost = costOf(found->second);
    bytes_ -= cost;
    budget_->giveBack(cost);
    bySequence_.erase(found);
    byPath_.erase(byPath);
}

void PendingMirrorWrites::stored(const Write& write) {
    std::lock_guard guard(mutex_);
    if (spell_.waited || spell_.notStored > 0) ++spell_.stored;
    const auto found = byPath_.find(write.version.path);
    if (found != byPath_.end() && found->second == write.sequence) removeLocked(found);
}

void PendingMirrorWrites::notStored(const Write& write, const std::string& why) {
    std::lock_guard guard(mutex_);
    const auto found = byPath_.find(write.version.path);
    if (found != byPath_.end() && found->second == write.sequence) removeLocked(found);
    dropLocked(write, why);
}

void PendingMirrorWrites::dropLocked(const Write& write, const std::string& why) {
    if (spell_.notStored++ == 0) spell_.firstNotStored = write.version.path;
    if (spell_.why.empty()) spell_.why = why;
}

bool PendingMirrorWrites::unanswered(const std::string& why) {
    std::lock_guard guard(mutex_);
    if (spell_.why.empty()) spell_.why = why;
    if (spell_.waited) return false;
    spell_.waited = true;
    return true;
}

std::optional<PendingMirrorWrites::CatchUp> PendingMirrorWrites::report() {
    std::lock_guard guard(mutex_);
    auto finished = std::move(finished_);
    finished_.reset();
    return finished;
}

bool PendingMirrorWrites::beginRead() {
    std::lock_guard guard(mutex_);
    if (reading_) return false;
    reading_ = true;
    return true;
}

void PendingMirrorWrites::endRead() {
    std::lock_guard guard(mutex_);
    reading_ = false;
}

bool PendingMirrorWrites::readUnanswered() {
    std::lock_guard guard(mutex_);
    if (readSpell_) return false;
    readSpell_ = true;
    return true;
}

void PendingMirrorWrites::readAnswered() {
    std::lock_guard guard(mutex_);
    readSpell_ = false;
}

void PendingMirrorWrites::end() {
    std::lock_guard guard(mutex_);
    ended_ = true;
    bySequence_.clear();
    byPath_.clear();
    budget_->giveBack(std::exchange(bytes_, 0));
}

bool PendingMirrorWrites::ended() const {
    std::lock_guard guard(mutex_);
    return ended_;
}

}  // namespace tamzil::watchers
