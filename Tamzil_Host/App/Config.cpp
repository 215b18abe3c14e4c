// Support paths under the home folder, the persisted host device id and the host's display name.
#include "Tamzil_Host/App/Config.hpp"

#include "Platform/Crypto/SecureRandom.hpp"
#include "Platform/Files/AtomicFile.hpp"
#include "Platform/Files/StandardFolders.hpp"
#include "Platform/Instances/HomeFolderLock.hpp"
#include "Platform/SystemFacts/ComputerName.hpp"
#include "Platform/Text/UnicodeText.hpp"
#include "Tamzil_Host/HostServices/RemoteLogger.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace tamzil::app {
namespace {

constexpr const char* category = "device";
constexpr int unavailableExitStatus = 1;

std::atomic<host::RemoteLogger*> injectedLogger{nullptr};

host::RemoteLogger& logger() {
    host::RemoteLogger* injected = injectedLogger.load();
    return injected != nullptr ? *injected : host::RemoteLogger::shared();
}

[[noreturn]] void endWithoutDeviceId(const std::string& message) {
    std::fprintf(stderr, "deviceId unavailable: %s\n", message.c_str());
    std::fflush(stderr);
    std::_Exit(unavailableExitStatus);
}

// The whole file; nullopt when it does not exist. Throws std::system_error.
std::optional<std::string> readWholeFile(const std::filesystem::path& path) {
    auto text = platform::AtomicFile::readIfPresent(path);
    if (text && !platform::UnicodeText::isValidUtf8(*text))
        throw std::system_error(std::make_error_code(std::errc::illegal_byte_sequence), path.string() + " is not UTF-8 text");
    return text;
}

std::filesystem::path createdFolder(const std::filesystem::path& folder) {
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    return folder;
}

}  // namespace

std::filesystem::path Config::homeSubdirectory(const std::filesystem::path& relative) {
    return createdFolder(platform::StandardFolders::home() / relative);
}

const std::filesystem::path& Config::supportDirectory() {
    static const std::filesystem::path folder = [] {
        const auto path = platform::StandardFolders::home() / ".tamzil";
        std::error_code ignored;
        // The folder holds the sign-in credentials: only its owner may enter it.
        if (std::filesystem::create_directories(path, ignored))
            std::filesystem::permissions(path, std::filesystem::perms::owner_all, ignored);
        return path;
    }();
    return folder;
}

const std::filesystem::path& Config::credentialsFile() {
    static const std::filesystem::path file = supportDirectory() / "credentials.json";
    return file;
}

const std::filesystem::path& Config::filesDatabase() {
    static const std::filesystem::path file = supportDirectory() / "files.db";
    return file;
}

const std::filesystem::path& Config::deviceIdFile() {
    static const std::filesystem::path file = supportDirectory() / "mac-host-device-id";
    return file;
}

const std::filesystem::path& Config::reposDirectory() {
    static const std::filesystem::path folder = homeSubdirectory("tamzil/repos");
    return folder;
}

const std::filesystem::path& Config::bareDirectory() {
    static const std::filesystem::path folder = homeSubdirectory("tamzil/bare");
    return folder;
}

const std::filesystem::path& Config::worktreesDirectory() {
    static const std::filesystem::path folder = homeSubdirectory("tamzil/worktrees");
    return folder;
}

const std::string& Config::deviceId() {
    static const std::string id = loadDeviceId();
    return id;
}

std::optional<std::string> Config::readDeviceIdFile() {
    try {
        return readWholeFile(deviceIdFile());
    } catch (const std::system_error& error) {
        logger().log("error", category, "device-id read failed; not rotating identity", {{"error", error.what()}});
        endWithoutDeviceId(error.what());
    }
}

std::string Config::loadDeviceId() {
    const auto& path = deviceIdFile();
    auto text = readDeviceIdFile();
    if (!text) {
        // Hosts started at once on a fresh home make one id: the first makes it under the home
        // folder's lock, and the others read it there.
        const platform::HomeFolderLock lock(supportDirectory());
        if (lock.timedOut())
            logger().log("warning", category,
                         "the home folder's lock is held by another process — making the device id as if alone",
                         {{"folder", supportDirectory().string()},
                          {"waited", std::chrono::duration<double>(platform::HomeFolderLock::waitLimit).count()}});
        text = readDeviceIdFile();
        if (!text) return createDeviceId();
    }
    const auto id = platform::UnicodeText::trimWhitespaceAndNewlines(*text);
    if (id.empty()) {
        logger().log("error", category, "device-id file is empty; not rotating identity");
        endWithoutDeviceId(path.string() + " is empty");
    }
    return std::string(id);
}

std::string Config::createDeviceId() {
    std::string id = platform::SecureRandom::uuidLowercase();
    try {
        platform::AtomicFile::write(deviceIdFile(), id, 0644);
    } catch (const std::system_error& error) {
        logger().log("error", category, "device-id write failed; cannot persist deviceId", {{"error", error.what()}});
        endWithoutDeviceId(std::string("write failed — ") + error.what());
    }
    logger().log("warning", category, "Generated new host deviceId — phones must re-pair", {{"deviceId", id}});
    return id;
}

std::string Config::hostName() {
    return hostNameFrom(platform::ComputerName::userVisibleName(), platform::ComputerName::networkName());
}

void Config::useLogger(host::RemoteLogger& logger) { injectedLogger.store(&logger); }

std::string hostNameFrom(const std::optional<std::string>& userVisibleName, const std::optional<std::string>& networkName) {
    std::string name = userVisibleName && !userVisibleName->empty() ? *userVisibleName
                       : networkName && !networkName->empty()       ? *networkName
                                                                    : std::string("Mac");
    constexpr std::string_view suffix = ".local";
    if (name.ends_with(suffix)) name.erase(name.size() - suffix.size());
    return name;
}

}  // namespace tamzil::app
