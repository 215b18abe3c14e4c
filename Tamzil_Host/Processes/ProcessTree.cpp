// Process-tree walks and signals over the /proc process table.
#include "Tamzil_Host/Processes/ProcessTree.hpp"

#include "Platform/Processes/ChildSpawner.hpp"
#include "Platform/SystemFacts/TimerClock.hpp"
#include "Platform/Text/UnicodeText.hpp"

#include <boost/asio/thread_pool.hpp>

#include <cerrno>
#include <csignal>
#include <functional>
#include <memory>
#include <set>
#include <unistd.h>

namespace tamzil::host {

namespace asio = boost::asio;

namespace {

// The delayed SIGKILL sweeps run here, away from the I/O threads. The pool's first timer makes
// its reactor (an epoll, an eventfd and a timerfd): made with the pool, so that a kill at the
// descriptor limit needs no descriptor of its own.
asio::thread_pool& sweepPool() {
    static auto* pool = [] {
        auto made = std::make_unique<asio::thread_pool>(1);
        const platform::Timer reactorMaker(*made);
        return made.release();
    }();
    return *pool;
}

std::shared_ptr<platform::Timer> sweepTimer() {
    return std::make_shared<platform::Timer>(sweepPool(), ProcessTree::killSweepWaitName, ProcessTree::killSweepDelay);
}

// Runs the sweep later, or now when it cannot be scheduled: the end of what was asked to end
// matters more than the grace it would have had.
void scheduleSweep(std::function<void()> sweep) {
    std::shared_ptr<platform::Timer> timer;
    try {
        timer = sweepTimer();
    } catch (const std::exception&) {
        sweep();
        return;
    }
    timer->async_wait([timer, sweep = std::move(sweep)](const boost::system::error_code&) { sweep(); });
}

// A descendant as it was listed: reached through the pidfd taken then, or by its pid where no
// pidfd could be had for it (a kernel before 5.3, a full descriptor table).
struct ListedProcess {
    pid_t pid;
    platform::ProcessHandle handle;

    void signal(int number) const {
        if (handle.valid()) handle.signal(number);
        else ::kill(pid, number);
    }
};

// The process's descendants, each with a pidfd taken as it is listed; one that has ended by
// then is left out.
std::vector<ListedProcess> listDescendants(pid_t pid) {
    std::vector<ListedProcess> listed;
    for (const pid_t child : ProcessTree::descendants(pid)) {
        if (ProcessTree::isProtected(child)) continue;
        auto handle = platform::ProcessHandle::open(child);
        if (!handle.valid() && errno == ESRCH) continue;
        listed.push_back({child, std::move(handle)});
    }
    return listed;
}

void scheduleKillSweep(std::vector<pid_t> victims) {
    scheduleSweep([victims = std::move(victims)] {
        for (const pid_t pid : victims)
            if (::kill(pid, 0) == 0) ::kill(pid, SIGKILL);
    });
}

}  // namespace

std::vector<platform::ProcessEntry> ProcessTree::table() {
    return platform::readProcessTable();
}

std::vector<pid_t> ProcessTree::allPids() {
    std::vector<pid_t> pids;
    for (const auto& entry : table()) pids.push_back(entry.pid);
    return pids;
}

std::vector<pid_t> ProcessTree::descendants(pid_t pid) {
    std::vector<pid_t> result;
    if (pid <= 0) return result;
    std::map<pid_t, std::vector<pid_t>> children;
    for (const auto& entry : table()) children[entry.parentPid].push_back(entry.pid);
    std::vector<pid_t> stack = children[pid];
    // The spawner is the host's own part, never one of what it started: the quit ends it on its
    // own (ChildSpawner::end), and a look for what the host left running passes over it.
    std::set<pid_t> seen{pid, platform::ChildSpawner::pid()};
    while (!stack.empty()) {
        const pid_t next = stack.back();
        stack.pop_back();
        if (!seen.insert(next).second) continue;
        result.push_back(next);
        const auto found = children.find(next);
        if (found != children.end()) stack.insert(stack.end(), found->second.begin(), found->second.end());
    }
    return result;
}

bool ProcessTree::isProtected(pid_t pid) {
    return pid <= 1 || pid == ::getpid() || pid == ::getpgrp() || pid == platform::ChildSpawner::pid();
}

void ProcessTree::killTree(pid_t pid) {
    if (isProtected(pid)) return;
    std::vector<pid_t> victims;
    for (const pid_t child : descendants(pid))
        if (!isProtected(child)) victims.push_back(child);
    victims.push_back(pid);
    for (const pid_t victim : victims) ::kill(victim, SIGTERM);
    signalGroup(pid, SIGTERM);
    scheduleKillSweep(std::move(victims));
}

void ProcessTree::killTree(std::shared_ptr<const platform::ProcessHandle> process) {
    const pid_t pid = process->pid();
    if (isProtected(pid) || !process->signal(0)) return;
    // Held until the sweep, so that neither signal reaches a process that took a pid since.
    auto victims = std::make_shared<const std::vector<ListedProcess>>(listDescendants(pid));
    for (const auto& victim : *victims) victim.signal(SIGTERM);
    const bool signalled = process->signal(SIGTERM);
    if (signalled) signalGroup(pid, SIGTERM);
    scheduleSweep([process = std::move(process), victims = std::move(victims), signalled] {
        for (const auto& victim : *victims) victim.signal(SIGKILL);
        if (signalled) process->signal(SIGKILL);
    });
}

void ProcessTree::endGroup(pid_t leader) {
    if (isProtected(leader)) return;
    ::kill(leader, SIGKILL);
    signalGroup(leader, SIGTERM);
    scheduleSweep([leader] { signalGroup(leader, SIGKILL); });
}

void ProcessTree::prepareKillSweeps() { sweepPool(); }

void ProcessTree::signalGroup(pid_t pid, int signal) {
    if (isProtected(pid)) return;
    ::kill(-pid, signal);
}

std::map<std::string, std::string> ProcessTree::environment(pid_t pid) {
    return parseEnvironmentBlock(platform::readEnvironmentBlock(pid));
}

std::map<std::string, std::string> ProcessTree::parseEnvironmentBlock(const std::string& block) {
    std::map<std::string, std::string> result;
    std::size_t position = 0;
    while (position < block.size()) {
        auto end = block.find('\0', position);
        if (end == std::string::npos) end = block.size();
        const std::string_view entry(block.data() + position, end - position);
        position = end + 1;
        if (entry.empty() || !platform::UnicodeText::isValidUtf8(entry)) continue;
        const auto equals = entry.find('=');
        if (equals == std::string_view::npos) continue;
        result[std::string(entry.substr(0, equals))] = std::string(entry.substr(equals + 1));
    }
    return result;
}

}  // namespace tamzil::host
