// The listening sockets as read from small /proc trees: the tables' odd lines, processes that end or cannot be read, caps.
#include "Platform/SystemFacts/ListeningSockets.hpp"
#include "tests/support/TemporaryDirectory.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

namespace tamzil::platform {

void PrintTo(const ListeningSocket& socket, std::ostream* out) {
    *out << "{" << socket.pid << ", " << socket.command << ", " << socket.port << ", " << socket.cwd << "}";
}

}  // namespace tamzil::platform

namespace {

using tamzil::platform::ListeningSocket;
using tamzil::platform::ListeningSockets;

const std::string heading =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
const std::string v4 = "0100007F";
const std::string v6 = "00000000000000000000000001000000";

// A table line as the kernel writes it.
std::string line(const std::string& address, const std::string& port, const std::string& state, const std::string& inode) {
    return "   0: " + address + ":" + port + " 00000000:0000 " + state +
           " 00000000:00000000 00:00000000 00000000  1000        0 " + inode + " 1 0000000000000000 100 0 0 10 0\n";
}

struct Process {
    std::string pid;
    // nullopt: no such file (the process ended, or its link cannot be read).
    std::optional<std::string> comm;
    std::optional<std::string> cwd;
    // The descriptors' link texts; nullopt: no fd folder to list (another user's process).
    std::optional<std::vector<std::string>> descriptors;
};

struct Case {
    const char* name;
    std::string tcp;
    std::optional<std::string> tcp6;
    std::vector<Process> processes;
    std::vector<ListeningSocket> expected;
    ListeningSockets::Limits limits{};
};

void writeFile(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

void link(const std::string& target, const std::filesystem::path& at) {
    std::filesystem::create_directories(at.parent_path());
    ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0) << at;
}

void build(const std::filesystem::path& root, const Case& entry) {
    writeFile(root / "net" / "tcp", entry.tcp);
    if (entry.tcp6) writeFile(root / "net" / "tcp6", *entry.tcp6);
    for (const auto& process : entry.processes) {
        const auto folder = root / process.pid;
        std::filesystem::create_directories(folder);
        if (process.comm) writeFile(folder / "comm", *process.comm);
        if (process.cwd) link(*process.cwd, folder / "cwd");
        if (!process.descriptors) continue;
        std::filesystem::create_directories(folder / "fd");
        for (std::size_t fd = 0; fd < process.descriptors->size(); ++fd)
            link((*process.descriptors)[fd], folder / "fd" / std::to_string(fd));
    }
}

TEST(ListeningSocketsTest, ReadsFixtureTrees) {
    const std::string replacement = "\xEF\xBF\xBD";
    const std::string overlong = line(v4, "0FA0", "0A", "207");
    const std::string first = line(v4, "1F40", "0A", "500");
    const std::string second = line(v4, "1F41", "0A", "501");
    ListeningSockets::Limits cut;
    // The second listener's line ends past the cap, inside its inode: what is left of it ("50") names
    // another socket of the process.
    cut.tableBytes = heading.size() + first.size() + second.find("501") + 2;

    const std::vector<Case> cases = {
        {"a port over both families and on two descriptors of one socket is one; other states and links are not listeners",
         heading + line(v4, "0BB8", "0A", "100") + line(v4, "0BB9", "01", "101"),
         heading + line(v6, "0BB8", "0A", "102"),
         {{"812", "node\n", "/srv/app",
           std::vector<std::string>{"socket:[100]", "socket:[100]", "socket:[102]", "socket:[101]", "/dev/null",
                                    "pipe:[100]", "socket:[x]", "anon_inode:[eventpoll]"}}},
         {{812, "node", 3000, "/srv/app"}}},
        {"malformed lines are passed over",
         heading + "   0: 0100007F:0FA0 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0\n" +
             line(v4, "ZZZZ", "0A", "201") + line(v4, "0000", "0A", "202") + line(v4, "0FA0", "0A", "0") +
             line(v4, "0FA0", "0A", "2x3") + line("7F", "0FA0", "0A", "204") + line(v4, "10FA0", "0A", "205") +
             "   0: 0100007F0FA0 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000 0 206 1\n" +
             overlong.substr(0, overlong.size() - 1) + std::string(600, ' ') + "\n" + line(v4, "0FA1", "0A", "208") +
             "\n\n",
         std::nullopt,
         {{"90", "ruby\n", "/w",
           std::vector<std::string>{"socket:[201]", "socket:[202]", "socket:[0]", "socket:[2x3]", "socket:[204]",
                                    "socket:[205]", "socket:[206]", "socket:[207]", "socket:[208]"}}},
         {{90, "ruby", 4001, "/w"}}},
        {"an inode two processes hold is listed for each, by pid",
         heading + line(v4, "1388", "0A", "300"),
         heading,
         {{"11", "child\n", "/b", std::vector<std::string>{"socket:[300]"}},
          {"10", "parent\n", "/a", std::vector<std::string>{"socket:[300]"}}},
         {{10, "parent", 5000, "/a"}, {11, "child", 5000, "/b"}}},
        {"a process gone between listing and reading, one not readable and entries that are no process are left out",
         heading + line(v4, "1770", "0A", "400") + line(v6, "1771", "0A", "401"),
         std::nullopt,
         {{"20", std::nullopt, std::nullopt, std::vector<std::string>{"socket:[400]"}},
          {"21", "other\n", "/o", std::nullopt},
          {"22", "x", std::nullopt, std::vector<std::string>{"socket:[401]", "socket:[400]"}},
          {"self", "self\n", "/s", std::vector<std::string>{"socket:[400]"}},
          {"0", "zero\n", "/z", std::vector<std::string>{"socket:[400]"}},
          {"-5", "minus\n", "/m", std::vector<std::string>{"socket:[400]"}}},
         {{22, "x", 6000, ""}, {22, "x", 6001, ""}}},
        {"names that are not UTF-8 are given with replacement characters",
         heading + line(v4, "1F90", "0A", "600"),
         heading,
         {{"7", "srv\xff\xC3(\n", "/srv/\xE2\x82x", std::vector<std::string>{"socket:[600]"}}},
         {{7, "srv" + replacement + replacement + "(", 8080, "/srv/" + replacement + "x"}}},
        {"a table is read up to its cap, and a line the cap cuts is not taken",
         heading + first + second + line(v4, "1F42", "0A", "502"),
         std::nullopt,
         {{"30", "cut\n", "/c", std::vector<std::string>{"socket:[500]", "socket:[501]", "socket:[502]", "socket:[50]"}}},
         {{30, "cut", 8000, "/c"}},
         cut},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        tamzil::testing::TemporaryDirectory proc;
        build(proc.path(), entry);
        EXPECT_EQ(ListeningSockets(proc.path(), entry.limits).read(), entry.expected);
    }
}

TEST(ListeningSocketsTest, WithoutEitherTableTheReadFails) {
    tamzil::testing::TemporaryDirectory proc;
    std::filesystem::create_directories(proc.path() / "1" / "fd");
    EXPECT_THROW(ListeningSockets(proc.path()).read(), std::system_error);
    EXPECT_THROW(ListeningSockets(proc.path() / "missing").read(), std::system_error);
    // A folder in a table's place is no table either.
    std::filesystem::create_directories(proc.path() / "net" / "tcp");
    EXPECT_THROW(ListeningSockets(proc.path()).read(), std::system_error);
}

}  // namespace
