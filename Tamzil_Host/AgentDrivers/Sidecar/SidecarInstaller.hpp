// Keeps a sidecar's folder ready to run: its program and package files written, its packages installed.
#pragma once

#include "Tamzil_Host/AgentDrivers/Sidecar/SidecarPackage.hpp"
#include "Tamzil_Host/Processes/ChildProcessEnvironment.hpp"

#include "Platform/SystemLog/SystemLog.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace tamzil::host {
struct ProcessRunnerResult;
}

namespace tamzil::drivers {

// Keeps no state of its own: every call works from what the folder holds.
// Calls for one folder that overlap, from any installer of the process, share
// one pass (and so one npm run) and its outcome.
class SidecarInstaller : public std::enable_shared_from_this<SidecarInstaller> {
public:
    static constexpr const char* fingerprintFileName = ".tamzil-fingerprint";
    static constexpr const char* packageFileName = "package.json";
    static constexpr const char* lockFileName = "package-lock.json";

    struct Settings {
        SidecarPackage package;
        // The file steps run here; the npm run is awaited here without holding a thread.
        boost::asio::any_io_executor blocking;
        // The application-support folder, created when missing.
        std::function<std::filesystem::path()> supportFolder;
        // The npm run's environment.
        std::function<host::EnvironmentMap()> environment = [] { return host::childProcessEnvironment(); };
        std::chrono::milliseconds npmLimit{180'000};
        // The plain log lines; the journal when null.
        std::shared_ptr<platform::SystemLogHandle> log;
    };

    static std::shared_ptr<SidecarInstaller> make(Settings settings);

    // The program file, ready to run. Throws SidecarInstallError, or the file
    // system's error when the folder cannot be made.
    boost::asio::awaitable<std::filesystem::path> ensureInstalled();

    std::filesystem::path directory() const;
    // "sha256:" and the lower-case hex SHA-256 of "script:" + program + "\n" + "package:" + package.
    static std::string fingerprint(const SidecarPackage& package);
    // "cd '<folder>' && npm ci --no-audit --no-fund --silent".
    static std::string installCommand(const std::filesystem::path& folder);

private:
    struct Check;

    explicit SidecarInstaller(Settings settings);

    static boost::asio::awaitable<std::filesystem::path> pass(std::shared_ptr<SidecarInstaller> self);
    Check check() const;
    void writeFiles(const std::filesystem::path& folder) const;
    std::filesystem::path installed(const std::filesystem::path& program, const std::string& fingerprint) const;
    [[noreturn]] void failed(const host::ProcessRunnerResult& result, double seconds) const;
    void writeFingerprint(const std::filesystem::path& folder, const std::string& fingerprint) const;
    void log(const std::string& text) const;

    Settings settings_;
};

}  // namespace tamzil::drivers
