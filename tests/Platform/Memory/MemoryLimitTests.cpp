// Tests of the memory limit read from a fixture of /proc/self/cgroup and a cgroup mount, and of the bus budgets fitted to it.
#include "Platform/Memory/MemoryLimit.hpp"
#include "TamzilBus/BusMemoryBudgets.hpp"
#include "tests/support/TemporaryDirectory.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <string>

namespace {

using tamzil::bus::BusMemoryBudgets;
using tamzil::platform::MemoryLimit;

constexpr std::uint64_t MiB = 1024 * 1024;

void write(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << text;
}

struct Case {
    const char* name;
    std::string selfGroups;
    // Files below the mount root, by their path there.
    std::map<std::string, std::string> files;
    std::optional<std::uint64_t> limit;
};

TEST(MemoryLimit, IsTheLeastLimitOnTheProcesssOwnGroupsPath) {
    const std::string v1Unlimited = "9223372036854771712\n";
    const Case cases[] = {
        {"v2, the group's own", "0::/user.slice/host.service\n",
         {{"user.slice/host.service/memory.max", "268435456\n"}, {"user.slice/memory.max", "max\n"}}, 256 * MiB},
        {"v2, a parent's smaller", "0::/user.slice/host.service\n",
         {{"user.slice/host.service/memory.max", "max\n"}, {"user.slice/memory.max", "134217728\n"}}, 128 * MiB},
        {"v2, none", "0::/user.slice/host.service\n", {{"user.slice/host.service/memory.max", "max\n"}}, std::nullopt},
        {"v1, the memory hierarchy's", "4:memory:/box/host\n3:cpu,cpuacct:/box\n",
         {{"memory/box/host/memory.limit_in_bytes", "536870912\n"}, {"memory/memory.limit_in_bytes", v1Unlimited}},
         512 * MiB},
        {"v1, none", "4:memory:/box/host\n", {{"memory/box/host/memory.limit_in_bytes", v1Unlimited}}, std::nullopt},
        {"v1, a mount that starts below the named path", "4:memory:/box/host\n",
         {{"memory/memory.limit_in_bytes", "67108864\n"}}, 64 * MiB},
        {"hybrid, the least of both", "4:memory:/box\n0::/box\n",
         {{"memory/box/memory.limit_in_bytes", "536870912\n"}, {"box/memory.max", "301989888\n"}}, 288 * MiB},
        {"no limit files", "0::/\n", {}, std::nullopt},
        {"not a number", "0::/a\n", {{"a/memory.max", "lots\n"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tamzil::testing::TemporaryDirectory folder;
        const auto root = folder.path() / "cgroup";
        std::filesystem::create_directories(root);
        write(folder.path() / "self-cgroup", c.selfGroups);
        for (const auto& [path, text] : c.files) write(root / path, text);
        EXPECT_EQ(MemoryLimit::of(folder.path() / "self-cgroup", root), c.limit);
    }
    tamzil::testing::TemporaryDirectory empty;
    EXPECT_EQ(MemoryLimit::of(empty.path() / "missing", empty.path()), std::nullopt);
}

TEST(BusMemoryBudgets, ShrinkToTheirSharesOfAMemoryLimitAndNoFurtherThanOneLargestReply) {
    struct Fit {
        std::optional<std::uint64_t> limit;
        std::size_t waitingBytes;
        std::size_t replyBytes;
    };
    const Fit fits[] = {
        {std::nullopt, 160 * MiB, 32 * MiB},
        {8192 * MiB, 160 * MiB, 32 * MiB},
        {256 * MiB, 64 * MiB, 32 * MiB},
        {128 * MiB, 32 * MiB, 16 * MiB},
        {16 * MiB, BusMemoryBudgets::floorBytes, BusMemoryBudgets::floorBytes},
    };
    for (const auto& fit : fits) {
        SCOPED_TRACE(fit.limit ? std::to_string(*fit.limit / MiB) + " MiB" : "no limit");
        const auto budgets = BusMemoryBudgets::fittedTo(fit.limit);
        EXPECT_EQ(budgets.waitingBytes, fit.waitingBytes);
        EXPECT_EQ(budgets.standard.replyBytesHeld, fit.replyBytes);
        EXPECT_EQ(budgets.waiting.replyBytesHeld, fit.replyBytes);
    }
}

}  // namespace
