// Shell start-up plans: zsh and bash files, fallbacks, other shells, removal, and the sweep of folders left by ended hosts.
#include "Tamzil_Host/Terminals/ShellStartup.hpp"
#include "Platform/Crypto/SecureRandom.hpp"
#include "Tamzil_Host/Processes/ChildLaunch.hpp"
#include "tests/support/TemporaryDirectory.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using tamzil::host::ShellStartup;
using tamzil::host::ShellStartupFiles;
namespace fs = std::filesystem;

std::string contents(const fs::path& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

TEST(ShellStartup, ZshAndBashGetTheirFilesAndOtherShellsNothing) {
    tamzil::testing::TemporaryDirectory temporary;
    const ShellStartupFiles files(temporary.path());

    const auto zsh = files.shellStartup("/bin/zsh");
    ASSERT_TRUE(zsh.rcDirectory);
    EXPECT_EQ(zsh.arguments, (std::vector<std::string>{"-o", "nopromptsp"}));
    EXPECT_EQ(zsh.environment.at("ZDOTDIR"), *zsh.rcDirectory);
    EXPECT_EQ(fs::path(*zsh.rcDirectory).filename().string().rfind("tamzil-zsh-", 0), 0u);
    EXPECT_EQ(contents(fs::path(*zsh.rcDirectory) / ".zshrc"),
              "PROMPT='$ '\nRPROMPT=''\nPROMPT_EOL_MARK=''\nfunction preexec { printf '\\033]133;C\\007' }\n"
              "function precmd { printf '\\033]133;D\\007\\033]133;A\\007' }\n");

    const auto bash = files.shellStartup("/usr/local/bin/bash");
    ASSERT_TRUE(bash.rcDirectory);
    EXPECT_EQ(bash.arguments, (std::vector<std::string>{"--noprofile", "--rcfile", *bash.rcDirectory + "/bashrc"}));
    EXPECT_TRUE(bash.environment.empty());
    EXPECT_EQ(contents(fs::path(*bash.rcDirectory) / "bashrc"),
              "PS1='$ '\ntrap 'printf \"\\033]133;C\\007\"' DEBUG\nPROMPT_COMMAND='printf \"\\033]133;D\\007\\033]133;A\\007\"'\n");

    for (const std::string other : {"/bin/sh", "/bin/tcsh", "/usr/bin/fish"}) {
        const auto plan = files.shellStartup(other);
        EXPECT_TRUE(plan.arguments.empty()) << other;
        EXPECT_FALSE(plan.rcDirectory) << other;
    }
    EXPECT_EQ(files.shellStartup("/opt/zsh-tools/bin/fish").arguments, (std::vector<std::string>{"-o", "nopromptsp"}));
    EXPECT_NE(files.shellStartup("/bin/zsh").rcDirectory, files.shellStartup("/bin/zsh").rcDirectory);

    ShellStartupFiles::removeRcDirectory(*zsh.rcDirectory);
    EXPECT_FALSE(fs::exists(*zsh.rcDirectory));
    ShellStartupFiles::removeRcDirectory(*zsh.rcDirectory);  // already gone: nothing raised
}

TEST(ShellStartup, AnUnwritableTemporaryFolderGivesTheFallbackPlans) {
    const ShellStartupFiles files("/proc/tamzil-cannot-write-here");
    const auto zsh = files.shellStartup("/bin/zsh");
    EXPECT_EQ(zsh.arguments, (std::vector<std::string>{"--no-rcs", "-o", "nopromptsp"}));
    EXPECT_FALSE(zsh.rcDirectory);
    EXPECT_TRUE(zsh.environment.empty());
    const auto bash = files.shellStartup("/bin/bash");
    EXPECT_EQ(bash.arguments, (std::vector<std::string>{"--norc", "--noprofile"}));
    EXPECT_FALSE(bash.rcDirectory);
}

// Another process holding a folder as a live host does, until it is ended.
class ShellFolderHolder {
public:
    explicit ShellFolderHolder(const std::string& folder)
        : launch_(tamzil::host::ChildLaunch::start(
              "/usr/bin/perl",
              {"-e", "use Fcntl qw(O_RDONLY LOCK_EX); sysopen(my $h, $ARGV[0], O_RDONLY) or die $!; "
                     "flock($h, LOCK_EX) or die $!; $| = 1; print \"held\\n\"; sleep 600;",
               folder},
              {})) {}
    ~ShellFolderHolder() { killed(); }
    // True once the process says it holds the folder.
    bool holding() {
        std::string said;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (said.find('\n') == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd ready{launch_.stdoutFd(), POLLIN, 0};
            if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return false;
            char bytes[64];
            const auto count = ::read(launch_.stdoutFd(), bytes, sizeof bytes);
            if (count <= 0) return false;
            said.append(bytes, static_cast<std::size_t>(count));
        }
        return said == "held\n";
    }
    void killed() {
        if (!launch_.started() || reaped_) return;
        launch_.sendSignal(SIGKILL);
        int status = 0;
        ::waitpid(launch_.pid(), &status, 0);
        reaped_ = true;
    }

private:
    tamzil::host::ChildLaunch launch_;
    bool reaped_ = false;
};

TEST(ShellStartup, AStartSweepsOnlyTheFoldersOfHostsThatAreGone) {
    using tamzil::platform::SecureRandom;
    tamzil::testing::TemporaryDirectory temporary;
    const auto root = temporary.path();
    const ShellStartupFiles files(root);

    // Left by a host ended by SIGKILL: the folder and its rc file stay, the hold is gone.
    auto goneBash = files.shellStartup("/bin/bash");
    auto goneZsh = files.shellStartup("/bin/zsh");
    ASSERT_TRUE(goneBash.rcDirectory && goneZsh.rcDirectory);
    goneBash.rcHold.reset();
    goneZsh.rcHold.reset();
    // Held by this host, and by another live one.
    const auto live = files.shellStartup("/bin/bash");
    auto other = files.shellStartup("/bin/bash");
    ASSERT_TRUE(live.rcDirectory && other.rcDirectory);
    other.rcHold.reset();
    ShellFolderHolder otherHost(*other.rcDirectory);
    ASSERT_TRUE(otherHost.holding());

    // Not ours by name, kind, state or owner; each holds an rc file where it can.
    const auto withRcFile = [](const fs::path& folder) {
        fs::create_directory(folder);
        std::ofstream(folder / "bashrc") << "kept";
        return folder;
    };
    const auto outside = withRcFile(root / "outside");
    std::vector<fs::path> kept{
        withRcFile(root / ("tamzil-bash-" + SecureRandom::uuidLowercase())),
        withRcFile(root / ("tamzil-bash-" + SecureRandom::uuidUppercase() + "0")),
        withRcFile(root / ("tamzil-bash" + SecureRandom::uuidUppercase())),
        withRcFile(root / ("tamzil-fish-" + SecureRandom::uuidUppercase())),
        withRcFile(root / ("tamzil-zsh-" + SecureRandom::uuidUppercase())),  // no .zshrc: still being made
        root / ("tamzil-bash-" + SecureRandom::uuidUppercase()),            // a link to a folder of rc files
        root / ("tamzil-bash-" + SecureRandom::uuidUppercase()),            // a plain file
    };
    fs::create_directory_symlink(outside, kept[5]);
    std::ofstream(kept[6]) << "kept";
    if (::geteuid() == 0) {
        // Another user's folder, where this test may make one.
        kept.push_back(withRcFile(root / ("tamzil-bash-" + SecureRandom::uuidUppercase())));
        ASSERT_EQ(::chown(kept.back().c_str(), 65534, 65534), 0);
    }

    EXPECT_EQ(files.sweepAbandoned(), 2u);
    EXPECT_FALSE(fs::exists(*goneBash.rcDirectory));
    EXPECT_FALSE(fs::exists(*goneZsh.rcDirectory));
    EXPECT_TRUE(fs::exists(fs::path(*live.rcDirectory) / "bashrc"));
    EXPECT_TRUE(fs::exists(fs::path(*other.rcDirectory) / "bashrc"));
    for (const auto& path : kept) EXPECT_TRUE(fs::exists(fs::symlink_status(path))) << path;
    EXPECT_EQ(contents(outside / "bashrc"), "kept");

    // The other host is ended by SIGKILL: the next start takes its folder, and only that.
    otherHost.killed();
    EXPECT_EQ(files.sweepAbandoned(), 1u);
    EXPECT_FALSE(fs::exists(*other.rcDirectory));
    EXPECT_TRUE(fs::exists(fs::path(*live.rcDirectory) / "bashrc"));
    for (const auto& path : kept) EXPECT_TRUE(fs::exists(fs::symlink_status(path))) << path;
    EXPECT_EQ(contents(outside / "bashrc"), "kept");
}

}  // namespace
