// Writes the zsh and bash start-up files of terminal sessions into private temporary folders.
#include "Tamzil_Host/Terminals/ShellStartup.hpp"

#include "Platform/Files/AtomicFile.hpp"

#include "Platform/Crypto/SecureRandom.hpp"

#include <system_error>

namespace tamzil::host {

namespace fs = std::filesystem;

const std::string& ShellStartupFiles::zshrc() {
    static const std::string text = "PROMPT='$ '\n"
                                    "RPROMPT=''\n"
                                    "PROMPT_EOL_MARK=''\n"
                                    "function preexec { printf '\\033]133;C\\007' }\n"
                                    "function precmd { printf '\\033]133;D\\007\\033]133;A\\007' }\n";
    return text;
}

const std::string& ShellStartupFiles::bashrc() {
    static const std::string text = "PS1='$ '\n"
                                    "trap 'printf \"\\033]133;C\\007\"' DEBUG\n"
                                    "PROMPT_COMMAND='printf \"\\033]133;D\\007\\033]133;A\\007\"'\n";
    return text;
}

ShellStartupFiles::ShellStartupFiles(fs::path temporaryRoot) : temporaryRoot_(std::move(temporaryRoot)) {
    if (temporaryRoot_.empty()) {
        std::error_code error;
        temporaryRoot_ = fs::temp_directory_path(error);
        if (error) temporaryRoot_ = "/tmp";
    }
}

ShellStartup ShellStartupFiles::shellStartup(const std::string& shellPath) const {
    const bool zsh = shellPath.find("zsh") != std::string::npos;
    const bool bash = !zsh && shellPath.find("bash") != std::string::npos;
    if (!zsh && !bash) return {};
    const auto directory = makeRcDirectory(zsh ? zshPrefix : bashPrefix);
    if (zsh) {
        if (!directory || !writeRcFile(*directory, ".zshrc", zshrc())) {
            if (directory) removeRcDirectory(*directory);
            return {{"--no-rcs", "-o", "nopromptsp"}, {}, std::nullopt};
        }
        return {{"-o", "nopromptsp"}, {{"ZDOTDIR", *directory}}, directory};
    }
    if (!directory || !writeRcFile(*directory, "bashrc", bashrc())) {
        if (directory) removeRcDirectory(*directory);
        return {{"--norc", "--noprofile"}, {}, std::nullopt};
    }
    return {{"--noprofile", "--rcfile", *directory + "/bashrc"}, {}, directory};
}

std::optional<std::string> ShellStartupFiles::makeRcDirectory(const std::string& prefix) const {
    const auto id = platform::SecureRandom::uuidUppercase();
    const auto path = temporaryRoot_ / (prefix + "-" + id);
    std::error_code error;
    if (!fs::create_directories(path, error) || error) return std::nullopt;
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace, error);
    return path.string();
}

bool ShellStartupFiles::writeRcFile(const std::string& directory, const std::string& name, const std::string& text) {
    try {
        platform::AtomicFile::write(fs::path(directory) / name, text);
        return true;
    } catch (const std::exception&) {
        return false;  // the caller falls back to a plan without a file
    }
}

void ShellStartupFiles::removeRcDirectory(const std::string& directory) {
    if (directory.empty()) return;
    std::error_code ignored;
    fs::remove_all(directory, ignored);
}

}  // namespace tamzil::host
