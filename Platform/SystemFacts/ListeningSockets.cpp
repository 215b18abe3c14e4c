// ListeningSockets: the listening TCP sockets of the user's processes, read from the kernel's tables under /proc.
#include "Platform/SystemFacts/ListeningSockets.hpp"

#include "Platform/Files/DirectoryStream.hpp"
#include "Platform/Files/UniqueDescriptor.hpp"
#include "Platform/Text/UnicodeText.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>

namespace tamzil::platform {

namespace {

// The kernel's state number of a listening socket in the tables.
constexpr std::string_view listenState = "0A";
// The table's columns: slot, local address, remote address, state, ..., the socket's inode.
constexpr std::size_t localAddressColumn = 1;
constexpr std::size_t stateColumn = 3;
constexpr std::size_t inodeColumn = 9;

using PortsByInode = std::map<std::uint64_t, std::int32_t>;

template <class Number>
std::optional<Number> parseNumber(std::string_view text, int base) {
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

bool isHex(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

std::vector<std::string_view> columns(std::string_view line) {
    std::vector<std::string_view> found;
    std::size_t at = 0;
    while (at < line.size()) {
        const auto begin = line.find_first_not_of(" \t", at);
        if (begin == std::string_view::npos) break;
        const auto end = std::min(line.find_first_of(" \t", begin), line.size());
        found.push_back(line.substr(begin, end - begin));
        at = end;
    }
    return found;
}

// A listening line's port by its socket's inode; any other line (the heading, another state,
// a malformed one) adds nothing.
void noteListeningLine(std::string_view line, PortsByInode& ports) {
    const auto fields = columns(line);
    if (fields.size() <= inodeColumn || fields[stateColumn] != listenState) return;
    const auto local = fields[localAddressColumn];
    const auto colon = local.find(':');
    if (colon == std::string_view::npos) return;
    const auto address = local.substr(0, colon);
    const auto portText = local.substr(colon + 1);
    if ((address.size() != 8 && address.size() != 32) || !isHex(address) || portText.size() > 4) return;
    const auto port = parseNumber<std::int32_t>(portText, 16);
    const auto inode = parseNumber<std::uint64_t>(fields[inodeColumn], 10);
    if (!port || *port == 0 || !inode || *inode == 0) return;
    ports.emplace(*inode, *port);
}

// Reads a socket table line by line, at most limits' bytes, passing over lines past their cap.
// The errno value when the table cannot be opened (or is no table: not a regular file); else 0.
int readTable(int procRoot, const char* name, const ListeningSockets::Limits& limits, PortsByInode& ports) {
    const UniqueDescriptor file(::openat(procRoot, name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (file.get() < 0) return errno;
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) return errno;
    if (!S_ISREG(info.st_mode)) return EINVAL;
    std::array<char, 64 * 1024> buffer{};
    std::string line;
    bool overlong = false;
    std::size_t total = 0;
    while (total < limits.tableBytes) {
        const auto wanted = std::min(buffer.size(), limits.tableBytes - total);
        const ssize_t got = ::read(file.get(), buffer.data(), wanted);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        total += static_cast<std::size_t>(got);
        for (const char c : std::string_view(buffer.data(), static_cast<std::size_t>(got))) {
            if (c == '\n') {
                if (!overlong) noteListeningLine(line, ports);
                line.clear();
                overlong = false;
            } else if (line.size() < limits.lineBytes) {
                line.push_back(c);
            } else {
                overlong = true;
            }
        }
    }
    // A last line cut by the cap may be cut inside its inode: only a table read to its end gives it.
    if (total < limits.tableBytes && !overlong) noteListeningLine(line, ports);
    return 0;
}

std::optional<std::uint64_t> socketInode(std::string_view link) {
    constexpr std::string_view prefix = "socket:[";
    if (!link.starts_with(prefix) || !link.ends_with(']')) return std::nullopt;
    return parseNumber<std::uint64_t>(link.substr(prefix.size(), link.size() - prefix.size() - 1), 10);
}

std::optional<std::string> readLink(int folder, const std::string& name) {
    std::array<char, PATH_MAX + 1> target{};
    const ssize_t size = ::readlinkat(folder, name.c_str(), target.data(), target.size());
    if (size < 0 || static_cast<std::size_t>(size) >= target.size()) return std::nullopt;
    return std::string(target.data(), static_cast<std::size_t>(size));
}

// The ports among the process's descriptors; none when its descriptors cannot be listed
// (another user's process, or one that ended).
std::set<std::int32_t> portsHeldBy(int procRoot, const std::string& pid, const PortsByInode& listening,
                                   std::size_t descriptorCap) {
    std::set<std::int32_t> held;
    DirectoryStream descriptors(procRoot, (pid + "/fd").c_str());
    if (!descriptors.isOpen()) return held;
    std::size_t looked = 0;
    while (const dirent* entry = descriptors.next()) {
        if (++looked > descriptorCap) break;
        const auto link = readLink(descriptors.fd(), entry->d_name);
        const auto inode = link ? socketInode(*link) : std::nullopt;
        if (!inode) continue;
        if (const auto port = listening.find(*inode); port != listening.end()) held.insert(port->second);
    }
    return held;
}

// The process's name without its line end; nullopt once the process has ended.
std::optional<std::string> commandOf(int procRoot, const std::string& pid) {
    const UniqueDescriptor file(::openat(procRoot, (pid + "/comm").c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (file.get() < 0) return std::nullopt;
    // The kernel keeps at most 15 bytes and a line end; more is not its name.
    std::array<char, 64> name{};
    const ssize_t size = ::read(file.get(), name.data(), name.size());
    if (size < 0) return std::nullopt;
    std::string_view text(name.data(), static_cast<std::size_t>(size));
    if (text.ends_with('\n')) text.remove_suffix(1);
    return UnicodeText::replacingIllFormedSequences(text);
}

}  // namespace

ListeningSockets::ListeningSockets(std::filesystem::path procRoot) : ListeningSockets(std::move(procRoot), Limits{}) {}

ListeningSockets::ListeningSockets(std::filesystem::path procRoot, Limits limits)
    : procRoot_(std::move(procRoot)), limits_(limits) {}

std::vector<ListeningSocket> ListeningSockets::read() const { return scan(std::nullopt); }

std::vector<ListeningSocket> ListeningSockets::holdersOf(std::int32_t port) const { return scan(port); }

std::vector<ListeningSocket> ListeningSockets::scan(std::optional<std::int32_t> only) const {
    DirectoryStream processes(procRoot_.string());
    if (!processes.isOpen()) throw std::system_error(processes.openError(), std::generic_category(), procRoot_.string());
    PortsByInode listening;
    // Without IPv6 there is no net/tcp6; without either table there is nothing to go by.
    const int ipv4 = readTable(processes.fd(), "net/tcp", limits_, listening);
    const int ipv6 = readTable(processes.fd(), "net/tcp6", limits_, listening);
    if (ipv4 != 0 && ipv6 != 0) throw std::system_error(ipv4, std::generic_category(), (procRoot_ / "net/tcp").string());
    if (only) std::erase_if(listening, [&](const auto& socket) { return socket.second != *only; });
    std::vector<ListeningSocket> found;
    if (listening.empty()) return found;
    std::size_t looked = 0;
    while (const dirent* entry = processes.next()) {
        const std::string name = entry->d_name;
        const auto pid = parseNumber<std::int32_t>(name, 10);
        if (!pid || *pid <= 0) continue;
        if (++looked > limits_.processes) break;
        const auto ports = portsHeldBy(processes.fd(), name, listening, limits_.descriptorsPerProcess);
        if (ports.empty()) continue;
        std::shared_ptr<const ProcessHandle> process;
        if (only) {
            process = std::make_shared<const ProcessHandle>(ProcessHandle::open(*pid));
            // Still among its descriptors once the pidfd is open: the pidfd is of the socket's holder.
            if (process->valid() && portsHeldBy(processes.fd(), name, listening, limits_.descriptorsPerProcess).empty()) continue;
        }
        const auto command = commandOf(processes.fd(), name);
        if (!command) continue;
        const auto cwd = readLink(processes.fd(), name + "/cwd");
        const std::string folder = cwd ? UnicodeText::replacingIllFormedSequences(*cwd) : std::string();
        for (const auto port : ports) found.push_back({*pid, *command, port, folder, process});
    }
    std::sort(found.begin(), found.end(),
              [](const auto& a, const auto& b) { return std::pair(a.pid, a.port) < std::pair(b.pid, b.port); });
    return found;
}

}  // namespace tamzil::platform
