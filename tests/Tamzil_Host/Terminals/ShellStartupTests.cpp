// Shell start-up plans: zsh and bash files, fallbacks, other shells, removal.
#include "Tamzil_Host/Terminals/ShellStartup.hpp"
#include "tests/support/TemporaryDirectory.hpp"

#include <gtest/gtest.h>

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

}  // namespace
