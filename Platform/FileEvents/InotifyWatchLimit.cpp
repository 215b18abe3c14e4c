// InotifyWatchLimit: the limits read from /proc, the host's count and the stand-in's refusal.
#include "Platform/FileEvents/InotifyWatchLimit.hpp"

#include <fstream>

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

}  // namespace tamzil::platform
