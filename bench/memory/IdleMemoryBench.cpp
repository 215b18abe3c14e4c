// The resident memory of the tamzil-host program idle and signed in, per mapping group, for one or more builds in turn.
#include "Platform/Keychain/FileKeychain.hpp"
#include "Platform/Keychain/HostKeychain.hpp"
#include "tests/Platform/LocalHttpsServer.hpp"
#include "tests/Tamzil_Host/App/HostProgram.hpp"
#include "tests/Tamzil_Host/Identity/IdentityTestSupport.hpp"
#include "tests/support/NatsTestServer.hpp"
#include "tests/support/TemporaryDirectory.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace tamzil;
using namespace std::chrono_literals;

constexpr const char* memoryBenchDevice = "mac-memory-1";

double secondsSinceEpoch() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void writeText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::string systemAuthorities() {
    std::ifstream bundle("/etc/ssl/certs/ca-certificates.crt", std::ios::binary);
    std::ostringstream text;
    text << bundle.rdbuf();
    return text.str();
}

// What one mapping group holds, in KiB, summed from /proc/PID/smaps.
struct GroupFigures {
    long size = 0;
    long rss = 0;
    long privateDirty = 0;
    long privateClean = 0;
    long shared = 0;
};

struct Mapping {
    unsigned long start = 0;
    unsigned long end = 0;
    std::string permissions;
    std::string path;
    GroupFigures figures;
};

std::vector<Mapping> readMappings(pid_t pid) {
    std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
    std::vector<Mapping> mappings;
    std::string line;
    while (std::getline(smaps, line)) {
        std::istringstream fields(line);
        std::string first;
        fields >> first;
        if (first.empty()) continue;
        if (first.back() != ':') {
            Mapping mapping;
            const auto dash = first.find('-');
            mapping.start = std::stoul(first.substr(0, dash), nullptr, 16);
            mapping.end = std::stoul(first.substr(dash + 1), nullptr, 16);
            std::string offset, device, inode;
            fields >> mapping.permissions >> offset >> device >> inode;
            std::getline(fields >> std::ws, mapping.path);
            mapping.figures.size = static_cast<long>((mapping.end - mapping.start) / 1024);
            mappings.push_back(std::move(mapping));
            continue;
        }
        if (mappings.empty()) continue;
        long kib = 0;
        fields >> kib;
        auto& figures = mappings.back().figures;
        if (first == "Rss:") figures.rss = kib;
        else if (first == "Private_Dirty:") figures.privateDirty = kib;
        else if (first == "Private_Clean:") figures.privateClean = kib;
        else if (first == "Shared_Clean:" || first == "Shared_Dirty:") figures.shared += kib;
    }
    return mappings;
}

// Anonymous mappings are told apart by their shape: a thread stack is 8 MiB (or the size
// asked) right after a one-page guard; a malloc arena's heap sits in a 64 MiB-aligned reservation.
std::string anonymousGroup(const std::vector<Mapping>& mappings, std::size_t index) {
    const auto& mapping = mappings[index];
    if (mapping.permissions == "---p") return "anonymous reservations (no access)";
    const auto adjoins = [&](std::size_t other) {
        return other < mappings.size() && mappings[other].permissions == "---p" && mappings[other].path.empty() &&
               (mappings[other].end == mapping.start || mappings[other].start == mapping.end);
    };
    if (mapping.start % (64ul << 20) == 0 && adjoins(index + 1)) return "malloc arenas (threads' heaps)";
    if (index > 0 && adjoins(index - 1) && mappings[index - 1].end - mappings[index - 1].start <= 64 * 1024)
        return "thread stacks";
    return "anonymous, other";
}

std::string groupOf(const std::vector<Mapping>& mappings, std::size_t index, const std::string& program) {
    const auto& mapping = mappings[index];
    if (mapping.path == "[heap]") return "[heap] (main arena)";
    if (mapping.path == "[stack]") return "[stack] (main thread)";
    if (!mapping.path.empty() && mapping.path.front() == '[') return "kernel " + mapping.path;
    if (mapping.path.empty()) return anonymousGroup(mappings, index);
    const std::string name = fs::path(mapping.path).filename().string();
    if (fs::path(mapping.path).filename() == fs::path(program).filename()) {
        if (mapping.permissions.find('x') != std::string::npos) return "program text";
        if (mapping.permissions.find('w') != std::string::npos) return "program data (.data, .bss)";
        return "program read-only (.rodata, relro, eh_frame)";
    }
    return "lib " + name.substr(0, name.find(".so"));
}

// The figures of one idle program, printed at once.
struct Sample {
    long vmRss = 0;
    long rssAnon = 0;
    long rssFile = 0;
    int threads = 0;
};

Sample readStatus(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    Sample sample;
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") status >> sample.vmRss;
        else if (key == "RssAnon:") status >> sample.rssAnon;
        else if (key == "RssFile:") status >> sample.rssFile;
        else if (key == "Threads:") status >> sample.threads;
        status.ignore(1 << 20, '\n');
    }
    return sample;
}

// The program's process among this process's descendants: the one whose name begins with
// the given one. A wrapper (a profiler's script) may have started it and ended since, leaving it
// to this process, the subreaper.
pid_t programProcess(const std::string& name) {
    std::vector<pid_t> frontier{::getpid()};
    while (!frontier.empty()) {
        const pid_t pid = frontier.back();
        frontier.pop_back();
        std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
        std::string seen;
        if (pid != ::getpid() && std::getline(comm, seen) && seen.starts_with(name.substr(0, 15))) return pid;
        std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
        for (pid_t child = 0; children >> child;) frontier.push_back(child);
    }
    throw std::runtime_error("no process named " + name + " among the descendants");
}

void printBreakdown(pid_t pid, const std::string& program, int topAnonymous) {
    const auto mappings = readMappings(pid);
    std::map<std::string, GroupFigures> groups;
    std::vector<const Mapping*> anonymous;
    for (std::size_t i = 0; i < mappings.size(); ++i) {
        auto& group = groups[groupOf(mappings, i, program)];
        group.size += mappings[i].figures.size;
        group.rss += mappings[i].figures.rss;
        group.privateDirty += mappings[i].figures.privateDirty;
        group.privateClean += mappings[i].figures.privateClean;
        group.shared += mappings[i].figures.shared;
        if (mappings[i].path.empty() || mappings[i].path == "[heap]") anonymous.push_back(&mappings[i]);
    }
    std::vector<std::pair<std::string, GroupFigures>> sorted(groups.begin(), groups.end());
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second.rss > b.second.rss; });
    std::printf("  %-46s %9s %9s %9s %9s %9s\n", "group (KiB)", "size", "rss", "priv dirty", "priv clean", "shared");
    for (const auto& [name, figures] : sorted) {
        if (figures.rss == 0) continue;
        std::printf("  %-46s %9ld %9ld %9ld %9ld %9ld\n", name.c_str(), figures.size, figures.rss, figures.privateDirty,
                    figures.privateClean, figures.shared);
    }
    std::sort(anonymous.begin(), anonymous.end(), [](const Mapping* a, const Mapping* b) { return a->figures.rss > b->figures.rss; });
    std::printf("  largest anonymous mappings:\n");
    for (int i = 0; i < topAnonymous && i < static_cast<int>(anonymous.size()); ++i)
        std::printf("    %012lx %s %8ld KiB mapped %8ld KiB resident %s\n", anonymous[i]->start,
                    anonymous[i]->permissions.c_str(), anonymous[i]->figures.size, anonymous[i]->figures.rss,
                    anonymous[i]->path.c_str());
}

// One program started signed in against a fresh nats-server and web API, left idle, then measured and ended.
Sample measureOnce(const std::string& program, const std::string& name, std::chrono::seconds idle, bool details) {
    testing::TemporaryDirectory folder;
    testing::TestTokenIssuer issuer;
    const std::string token = issuer.token("user-1", memoryBenchDevice, secondsSinceEpoch() + 30 * 86'400, secondsSinceEpoch() - 60);
    testing::NatsTestServer nats{testing::NatsTestServer::Transport::plain, token};
    testing::LocalHttpsServer web;
    const fs::path home = folder.path() / "home";
    // The system's authorities as a deployment has them, and the web API stand-in's.
    writeText(folder.path() / "authorities.pem", web.certificate() + systemAuthorities());
    writeText(home / ".tamzil" / "mac-host-device-id", memoryBenchDevice);
    writeText(home / ".tamzil" / "credentials.json", R"({"accountName":"Ada","uid":"user-1","authMethod":"deviceToken"})");
    platform::FileKeychain keychain(platform::HostKeychain::fileStoreLocation(home / "data" / "tamzil-host"),
                                    platform::HostKeychain::service);
    if (!keychain.write(platform::HostKeychain::deviceTokenAccount, token)) throw std::runtime_error("keychain write failed");

    const auto environment = testing::hostProgramEnvironment(
        {home, folder.path() / "authorities.pem", folder.path(), nats.url(), web.url(""), issuer.pem()});
    testing::HostProgram host(program, environment);
    host.waitForLine("bus up — rpc server registered", 0, 30s);
    std::this_thread::sleep_for(idle);
    const pid_t pid = programProcess(name);
    const Sample sample = readStatus(pid);
    if (details) printBreakdown(pid, program, 12);
    // The program itself, so a profiler around it sees the program's own quit.
    ::kill(pid, SIGTERM);
    if (!host.waitForExit(20s)) {
        host.signal(SIGKILL);
        host.waitForExit(5s);
    }
    return sample;
}

long median(std::vector<long> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

// idle_memory_bench [--rounds N] [--idle SECONDS] [--details] [--name PROCESS] PROGRAM...
int main(int argc, char** argv) {
    int rounds = 3;
    int idleSeconds = 15;
    bool details = false;
    std::string name = "tamzil-host";
    std::vector<std::string> programs;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--rounds" && i + 1 < argc) rounds = std::stoi(argv[++i]);
        else if (argument == "--idle" && i + 1 < argc) idleSeconds = std::stoi(argv[++i]);
        else if (argument == "--details") details = true;
        else if (argument == "--name" && i + 1 < argc) name = argv[++i];
        else programs.push_back(argument);
    }
    if (programs.empty()) {
        std::fprintf(stderr, "usage: %s [--rounds N] [--idle SECONDS] [--details] [--name PROCESS] PROGRAM...\n", argv[0]);
        return 2;
    }
    // The program's orphans (a profiler's children) come back here, not to init.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    std::map<std::string, std::vector<Sample>> samples;
    for (int round = 1; round <= rounds; ++round)
        for (const auto& program : programs) {
            std::printf("round %d, %s:\n", round, program.c_str());
            const Sample sample = measureOnce(program, name, std::chrono::seconds(idleSeconds), details);
            std::printf("  VmRSS %ld KiB (anonymous %ld, file %ld), %d threads\n", sample.vmRss, sample.rssAnon,
                        sample.rssFile, sample.threads);
            std::fflush(stdout);
            samples[program].push_back(sample);
        }
    std::printf("\nmedian of %d rounds after %d s idle, signed in:\n", rounds, idleSeconds);
    for (const auto& program : programs) {
        std::vector<long> rss, anon, file;
        for (const auto& sample : samples[program]) {
            rss.push_back(sample.vmRss);
            anon.push_back(sample.rssAnon);
            file.push_back(sample.rssFile);
        }
        std::printf("  %-40s VmRSS %6.1f MiB (anonymous %5.1f, file %5.1f), %d threads\n", program.c_str(),
                    median(rss) / 1024.0, median(anon) / 1024.0, median(file) / 1024.0, samples[program].back().threads);
    }
}
