// Writes the zsh and bash start-up files of terminal sessions into private temporary folders, and sweeps those of ended hosts.
#include "Tamzil_Host/Terminals/ShellStartup.hpp"

#include "Platform/Crypto/SecureRandom.hpp"
#include "Platform/Files/AtomicFile.hpp"
#include "Platform/Files/DirectoryStream.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>
#include <vector>

namespace tamzil::host {

namespace fs = std::filesystem;
using platform::UniqueDescriptor;

namespace {

// An upper-case UUID as SecureRandom writes it: 8-4-4-4-12 digits 0-9 and A-F.
bool shellRcIsUpperCaseUuid(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
}

// The rc file a folder of that name holds, when the name is exactly one this class gives.
std::optional<std::string> shellRcFileOfFolder(std::string_view name) {
    const std::pair<std::string_view, const char*> kinds[] = {{ShellStartupFiles::zshPrefix, ".zshrc"},
                                                              {ShellStartupFiles::bashPrefix, "bashrc"}};
    for (const auto& [prefix, file] : kinds)
        if (name.size() > prefix.size() && name.starts_with(prefix) && name[prefix.size()] == '-' &&
            shellRcIsUpperCaseUuid(name.substr(prefix.size() + 1)))
            return file;
    return std::nullopt;
}

// Read through a descriptor of its own, from the folder's first entry.
std::vector<std::string> shellRcEntryNames(int folder) {
    std::vector<std::string> names;
    platform::DirectoryStream listing(folder, ".");
    while (const dirent* entry = listing.next()) names.emplace_back(entry->d_name);
    return names;
}

// Empties the folder through its descriptor: a link inside is removed, never followed.
void shellRcRemoveEntriesBeneath(int folder, int depth) {
    for (const auto& name : shellRcEntryNames(folder)) {
        if (::unlinkat(folder, name.c_str(), 0) == 0 || errno != EISDIR) continue;
        if (depth < 8) {
            const UniqueDescriptor inner(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (inner.get() >= 0) shellRcRemoveEntriesBeneath(inner.get(), depth + 1);
        }
        ::unlinkat(folder, name.c_str(), AT_REMOVEDIR);
    }
}

}  // namespace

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
        if (!directory || !writeRcFile(directory->path, ".zshrc", zshrc())) {
            if (directory) removeRcDirectory(directory->path);
            return {{"--no-rcs", "-o", "nopromptsp"}, {}, std::nullopt, nullptr};
        }
        return {{"-o", "nopromptsp"}, {{"ZDOTDIR", directory->path}}, directory->path, directory->hold};
    }
    if (!directory || !writeRcFile(directory->path, "bashrc", bashrc())) {
        if (directory) removeRcDirectory(directory->path);
        return {{"--norc", "--noprofile"}, {}, std::nullopt, nullptr};
    }
    return {{"--noprofile", "--rcfile", directory->path + "/bashrc"}, {}, directory->path, directory->hold};
}

std::optional<ShellStartupFiles::RcDirectory> ShellStartupFiles::makeRcDirectory(const std::string& prefix) const {
    const auto id = platform::SecureRandom::uuidUppercase();
    const auto path = temporaryRoot_ / (prefix + "-" + id);
    std::error_code error;
    if (!fs::create_directories(path, error) || error) return std::nullopt;
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace, error);
    // Held before the rc file is written: a sweep leaves a folder without its rc file alone, and
    // cannot take one this process holds. A sweep deciding about this very folder holds it only briefly.
    auto hold = std::make_shared<UniqueDescriptor>(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    int locked = -1;
    if (hold->get() >= 0) {
        do locked = ::flock(hold->get(), LOCK_EX);
        while (locked != 0 && errno == EINTR);
    }
    if (locked != 0) {
        removeRcDirectory(path.string());
        return std::nullopt;
    }
    return RcDirectory{path.string(), std::move(hold)};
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

std::size_t ShellStartupFiles::sweepAbandoned() const {
    const UniqueDescriptor root(::open(temporaryRoot_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root.get() < 0) return 0;
    std::size_t removed = 0;
    for (const auto& name : shellRcEntryNames(root.get())) {
        const auto rcFile = shellRcFileOfFolder(name);
        if (!rcFile) continue;
        // O_NOFOLLOW: a link of that name is not a folder of ours, whatever it points at.
        const UniqueDescriptor folder(::openat(root.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat info {};
        if (folder.get() < 0 || ::fstat(folder.get(), &info) != 0 || info.st_uid != ::geteuid()) continue;
        // Taken only when no live process holds the folder; held until it is gone.
        if (::flock(folder.get(), LOCK_EX | LOCK_NB) != 0) continue;
        // No rc file yet: its host is still making it (it holds the folder once the file is there).
        struct stat file {};
        if (::fstatat(folder.get(), rcFile->c_str(), &file, AT_SYMLINK_NOFOLLOW) != 0) continue;
        shellRcRemoveEntriesBeneath(folder.get(), 0);
        // The name must still be the folder that was checked.
        struct stat now {};
        if (::fstatat(root.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_dev != info.st_dev ||
            now.st_ino != info.st_ino)
            continue;
        if (::unlinkat(root.get(), name.c_str(), AT_REMOVEDIR) == 0) ++removed;
    }
    return removed;
}

}  // namespace tamzil::host
