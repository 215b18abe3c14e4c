// DetachedChildSweep: the looks through /proc for this host instance's processes, on a thread of their own, and their ends.
#include "Tamzil_Host/App/DetachedChildSweep.hpp"

#include "Tamzil_Host/Processes/HostInstance.hpp"
#include "Tamzil_Host/Processes/ProcessTree.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <map>
#include <set>
#include <string_view>

namespace tamzil::app {

namespace {

constexpr int keptDescriptors = 8;

// Whether the NUL-separated environment read from the descriptor holds the entry whole, read a
// block at a time: however long the environment, nothing of it is kept.
bool environmentHolds(int descriptor, std::string_view entry) {
    char block[16'384];
    std::size_t matched = 0;
    bool matching = true;
    for (;;) {
        const auto got = ::read(descriptor, block, sizeof block);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        for (ssize_t i = 0; i < got; ++i) {
            const char c = block[i];
            if (c == '\0') {
                if (matching && matched == entry.size()) return true;
                matched = 0;
                matching = true;
            } else if (matching && matched < entry.size() && entry[matched] == c) {
                ++matched;
            } else {
                matching = false;
            }
        }
    }
    return matching && matched == entry.size();
}

// The process, and the group it leads but for the host's own, while it has not ended: a group's
// id is not free for another while its leader lives.
void signalWithGroup(const platform::ProcessHandle& process, int signal) {
    if (process.ended()) return;
    const pid_t pid = process.pid();
    if (::getpgid(pid) == pid && !host::ProcessTree::isProtected(pid) && !process.ended()) ::kill(-pid, signal);
    process.signal(signal);
}

}  // namespace

DetachedChildSweep& DetachedChildSweep::shared() {
    // Never destroyed: its thread may outlive every other part of the process.
    static auto* const sweep = new DetachedChildSweep(host::HostInstance::environmentEntry(), ::getpid());
    return *sweep;
}

DetachedChildSweep::DetachedChildSweep(std::string entry, pid_t self) : entry_(std::move(entry)), self_(self) {
    for (int i = 0; i < keptDescriptors; ++i) {
        const int kept = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (kept >= 0) kept_.push_back(kept);
    }
    thread_ = std::thread([this] { run(); });
}

DetachedChildSweep::~DetachedChildSweep() {
    {
        std::lock_guard guard(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
    for (const int kept : kept_) ::close(kept);
}

void DetachedChildSweep::begin() {
    {
        std::lock_guard guard(mutex_);
        if (asked_ > 0) return;
        asked_ = 1;
        firstAsked_ = std::chrono::steady_clock::now();
    }
    changed_.notify_all();
}

void DetachedChildSweep::killFound() {
    begin();
    std::unique_lock lock(mutex_);
    killing_ = true;
    const bool firstDone = changed_.wait_until(lock, firstAsked_ + lookLimit, [&] { return done_ >= 1; });
    for (const auto& process : found_) signalWithGroup(process, SIGKILL);
    // A look stuck on one process's environment holds the thread: no second one would start.
    if (!firstDone) return;
    // What a found process started as it was ended carries the entry too.
    const int second = ++asked_;
    changed_.notify_all();
    changed_.wait_until(lock, std::chrono::steady_clock::now() + lookLimit, [&] { return done_ >= second; });
    for (const auto& process : found_) signalWithGroup(process, SIGKILL);
}

std::vector<pid_t> DetachedChildSweep::foundRunning() {
    std::lock_guard guard(mutex_);
    std::vector<pid_t> running;
    for (const auto& process : found_)
        if (!process.ended()) running.push_back(process.pid());
    return running;
}

int DetachedChildSweep::looksDone() {
    std::lock_guard guard(mutex_);
    return done_;
}

void DetachedChildSweep::run() {
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return stopping_ || asked_ > done_; });
            if (stopping_) return;
        }
        // The look's few descriptors come from those kept for it.
        for (const int kept : kept_) ::close(kept);
        kept_.clear();
        look();
        {
            std::lock_guard guard(mutex_);
            ++done_;
        }
        changed_.notify_all();
    }
}

namespace {

// The processes below the host in the table, the host too.
std::set<pid_t> hostTree(const std::vector<platform::ProcessEntry>& table, pid_t self) {
    std::multimap<pid_t, pid_t> children;
    for (const auto& entry : table) children.emplace(entry.parentPid, entry.pid);
    std::set<pid_t> tree{self};
    std::vector<pid_t> next{self};
    while (!next.empty()) {
        const pid_t parent = next.back();
        next.pop_back();
        const auto [first, last] = children.equal_range(parent);
        for (auto child = first; child != last; ++child)
            if (tree.insert(child->second).second) next.push_back(child->second);
    }
    return tree;
}

}  // namespace

void DetachedChildSweep::look() {
    // What is below the host now ends with its tree, in the quit's order; only what left it is
    // ended ahead of that. One started after the table was read is found by the next look.
    const auto table = host::ProcessTree::table();
    const auto tree = hostTree(table, self_);
    const uid_t user = ::getuid();
    for (const auto& listed : table) {
        const pid_t pid = listed.pid;
        if (pid == self_) continue;
        // Held first: what is read next belongs to it while it has not ended.
        auto process = platform::ProcessHandle::open(pid);
        if (!process.valid()) continue;
        const int folder = ::open(("/proc/" + std::to_string(pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder < 0) continue;
        struct stat owner {};
        bool carries = false;
        if (::fstat(folder, &owner) == 0 && owner.st_uid == user) {
            const int environment = ::openat(folder, "environ", O_RDONLY | O_CLOEXEC);
            if (environment >= 0) {
                carries = environmentHolds(environment, entry_);
                ::close(environment);
            }
        }
        ::close(folder);
        if (carries && !process.ended()) note(std::move(process), tree.count(pid) == 0);
    }
}

void DetachedChildSweep::note(platform::ProcessHandle process, bool detached) {
    std::lock_guard guard(mutex_);
    if (killing_) signalWithGroup(process, SIGKILL);
    else if (detached) signalWithGroup(process, SIGTERM);
    // Once is enough: a pid held already is the same process while that one has not ended.
    const auto held = std::find_if(found_.begin(), found_.end(), [&](const platform::ProcessHandle& known) {
        return known.pid() == process.pid() && !known.ended();
    });
    if (held == found_.end()) found_.push_back(std::move(process));
}

}  // namespace tamzil::app
