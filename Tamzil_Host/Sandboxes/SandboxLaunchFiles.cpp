// Per-container private folders: the tarball copy and the environment file, never readable by other users.
#include "Tamzil_Host/Sandboxes/SandboxLaunchFiles.hpp"

#include "Tamzil_Host/BusDispatch/BrokerError.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

namespace tamzil::host {

namespace fs = std::filesystem;

namespace {

void sandboxMakePrivateFolder(const fs::path& folder) {
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
}

bool sandboxEnvNameAllowed(const std::string& name) {
    if (name.empty() || name.front() == '#') return false;
    for (const unsigned char c : name)
        if (c == '=' || c <= 0x20 || c == 0x7f) return false;
    return true;
}

bool sandboxEnvValueAllowed(const std::string& value) {
    return value.find_first_of(std::string("\n\r\0", 3)) == std::string::npos;
}

void sandboxWriteAll(int descriptor, const std::string& text) {
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(descriptor, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::system_error(errno, std::generic_category(), "write of the container environment file");
        written += static_cast<std::size_t>(n);
    }
}

}  // namespace

fs::path SandboxLaunchFiles::privateFolder(const std::string& containerName) const { return root_ / containerName; }

fs::path SandboxLaunchFiles::copyTarball(const std::string& containerName, const fs::path& tarball) const {
    sandboxMakePrivateFolder(root_);
    const fs::path folder = privateFolder(containerName) / "tarball";
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    sandboxMakePrivateFolder(folder);
    fs::copy_file(tarball, folder / tarball.filename(), fs::copy_options::overwrite_existing);
    return folder;
}

std::string SandboxLaunchFiles::environmentText(const std::map<std::string, std::string>& env) {
    std::string text;
    for (const auto& [name, value] : env) {
        if (value.empty()) continue;
        if (!sandboxEnvNameAllowed(name) || !sandboxEnvValueAllowed(value))
            throw BrokerError::application("env entry cannot be passed to the container: " + name,
                                           bus::BusErrorCode::invalidArgument);
        text += name + "=" + value + "\n";
    }
    return text;
}

fs::path SandboxLaunchFiles::writeEnvironment(const std::string& containerName, const std::map<std::string, std::string>& env) const {
    const std::string text = environmentText(env);
    sandboxMakePrivateFolder(root_);
    sandboxMakePrivateFolder(privateFolder(containerName));
    const fs::path file = privateFolder(containerName) / "container.env";
    std::error_code ignored;
    fs::remove(file, ignored);
    const int descriptor = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (descriptor < 0) throw std::system_error(errno, std::generic_category(), "create of the container environment file");
    try {
        sandboxWriteAll(descriptor, text);
    } catch (...) {
        ::close(descriptor);
        throw;
    }
    ::close(descriptor);
    return file;
}

void SandboxLaunchFiles::removeEnvironment(const std::string& containerName) const {
    std::error_code ignored;
    fs::remove(privateFolder(containerName) / "container.env", ignored);
}

void SandboxLaunchFiles::remove(const std::string& containerName) const {
    std::error_code ignored;
    fs::remove_all(privateFolder(containerName), ignored);
}

}  // namespace tamzil::host
