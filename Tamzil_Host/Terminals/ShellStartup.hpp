// The start-up plan of a terminal shell: a generated rc file for zsh and bash with the plain prompt and OSC 133 marks.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tamzil::host {

struct ShellStartup {
    std::vector<std::string> arguments;
    std::map<std::string, std::string> environment;
    std::optional<std::string> rcDirectory;
};

class ShellStartupFiles {
public:
    static constexpr const char* zshPrefix = "tamzil-zsh";
    static constexpr const char* bashPrefix = "tamzil-bash";
    static const std::string& zshrc();
    static const std::string& bashrc();

    // temporaryRoot: the per-user temporary folder (the system's when empty).
    explicit ShellStartupFiles(std::filesystem::path temporaryRoot = {});

    // Never fails: a folder or file that cannot be made gives the shell's fallback plan.
    ShellStartup shellStartup(const std::string& shellPath) const;
    // temporaryRoot + "/" + prefix + "-" + upper-case UUID, created; nullopt on failure.
    std::optional<std::string> makeRcDirectory(const std::string& prefix) const;
    static bool writeRcFile(const std::string& directory, const std::string& name, const std::string& text);
    // Removes the folder with its contents; errors (a folder already gone) are ignored.
    static void removeRcDirectory(const std::string& directory);

private:
    std::filesystem::path temporaryRoot_;
};

}  // namespace tamzil::host
