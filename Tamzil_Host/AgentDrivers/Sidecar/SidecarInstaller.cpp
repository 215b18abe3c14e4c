// SidecarInstaller: the folder check, the decision, the npm run and the shared pass per folder.
#include "Tamzil_Host/AgentDrivers/Sidecar/SidecarInstaller.hpp"
#include "Tamzil_Host/Processes/PoolWorkHandBack.hpp"

#include "Platform/Crypto/Digests.hpp"
#include "Platform/Files/AtomicFile.hpp"
#include "Platform/Files/StandardFolders.hpp"
#include "Platform/SystemLog/JournaldSystemLog.hpp"
#include "Platform/Text/UnicodeText.hpp"
#include "Tamzil_Host/AgentDrivers/Sidecar/SidecarInstallError.hpp"
#include "Tamzil_Host/AgentDrivers/Sidecar/SidecarShell.hpp"
#include "Tamzil_Host/HostServices/RemoteLogger.hpp"
#include "Tamzil_Host/Processes/ProcessRunner.hpp"
#include "Tamzil_Host/Processes/ShellQuoting.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>
#include <map>
#include <mutex>
#include <system_error>
#include <vector>

namespace tamzil::drivers {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

using PassOutcome = asio::experimental::concurrent_channel<void(boost::system::error_code, fs::path, std::exception_ptr)>;

// The folders with a pass under way, each with the calls waiting for its outcome.
struct RunningPasses {
    std::mutex mutex;
    std::map<std::string, std::vector<std::shared_ptr<PassOutcome>>> waiting;
};

RunningPasses& runningPasses() {
    static RunningPasses passes;
    return passes;
}

// Nothing when this call leads the folder's pass; else where its outcome arrives.
std::shared_ptr<PassOutcome> joinRunningPass(const std::string& folder, const asio::any_io_executor& executor) {
    auto& passes = runningPasses();
    std::lock_guard guard(passes.mutex);
    const auto found = passes.waiting.find(folder);
    if (found == passes.waiting.end()) {
        passes.waiting[folder];
        return nullptr;
    }
    auto outcome = std::make_shared<PassOutcome>(executor, 1);
    found->second.push_back(outcome);
    return outcome;
}

void endRunningPass(const std::string& folder, const fs::path& program, std::exception_ptr failure) {
    std::vector<std::shared_ptr<PassOutcome>> waiters;
    {
        auto& passes = runningPasses();
        std::lock_guard guard(passes.mutex);
        const auto found = passes.waiting.find(folder);
        if (found == passes.waiting.end()) return;
        waiters = std::move(found->second);
        passes.waiting.erase(found);
    }
    for (const auto& waiter : waiters) waiter->try_send(boost::system::error_code(), program, failure);
}

// Ends the folder's pass once, also when the leading call is torn down midway.
class PassLead {
public:
    explicit PassLead(std::string folder) : folder_(std::move(folder)) {}
    ~PassLead() {
        if (!ended_) endRunningPass(folder_, {}, std::make_exception_ptr(std::runtime_error("sidecar install abandoned")));
    }
    PassLead(const PassLead&) = delete;
    PassLead& operator=(const PassLead&) = delete;

    void end(const fs::path& program, std::exception_ptr failure) {
        ended_ = true;
        endRunningPass(folder_, program, std::move(failure));
    }

private:
    std::string folder_;
    bool ended_ = false;
};

std::string installerTextOrEmpty(const fs::path& file) {
    try {
        return platform::AtomicFile::readIfPresent(file).value_or("");
    } catch (const std::system_error&) {
        return {};
    }
}

const char* installerFlag(bool value) { return value ? "true" : "false"; }

std::string installerSecondsText(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", seconds);
    return text;
}

bool installerSaysNodeIsMissing(const std::string& output) {
    return output.find("command not found") != std::string::npos &&
           (output.find("npm") != std::string::npos || output.find("node") != std::string::npos);
}

double installerSecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

struct SidecarInstaller::Check {
    fs::path folder;
    fs::path program;
    std::string fingerprint;
    bool packageChanged = false;
    bool fingerprintChanged = false;
    bool nodeModulesExists = false;
};

std::shared_ptr<SidecarInstaller> SidecarInstaller::make(Settings settings) {
    if (!settings.supportFolder) settings.supportFolder = &platform::StandardFolders::applicationSupport;
    if (!settings.log)
        settings.log = platform::JournaldSystemLog().makeHandle(std::string(host::RemoteLogger::fallbackSubsystem), "SidecarInstaller");
    return std::shared_ptr<SidecarInstaller>(new SidecarInstaller(std::move(settings)));
}

SidecarInstaller::SidecarInstaller(Settings settings) : settings_(std::move(settings)) {}

fs::path SidecarInstaller::directory() const { return settings_.supportFolder() / settings_.package.folderName; }

std::string SidecarInstaller::fingerprint(const SidecarPackage& package) {
    const std::string material = "script:" + package.programText + "\n" + "package:" + package.packageText;
    return "sha256:" + platform::hexLower(platform::sha256(material));
}

std::string SidecarInstaller::installCommand(const fs::path& folder) {
    return "cd " + host::shellSingleQuoted(folder.string()) + " && npm ci --no-audit --no-fund --silent";
}

asio::awaitable<fs::path> SidecarInstaller::ensureInstalled() {
    const auto executor = co_await asio::this_coro::executor;
    const std::string folder = directory().string();
    const auto joined = joinRunningPass(folder, executor);
    if (joined) {
        auto outcome = co_await joined->async_receive(asio::use_awaitable);
        if (std::get<1>(outcome)) std::rethrow_exception(std::get<1>(outcome));
        co_return std::get<0>(outcome);
    }
    PassLead lead(folder);
    fs::path program;
    std::exception_ptr failure;
    try {
        auto passing = host::awaitPoolWork(settings_.blocking, pass(shared_from_this()));
        program = co_await std::move(passing);
    } catch (...) {
        failure = std::current_exception();
    }
    lead.end(program, failure);
    if (failure) std::rethrow_exception(failure);
    co_return program;
}

asio::awaitable<fs::path> SidecarInstaller::pass(std::shared_ptr<SidecarInstaller> self) {
    const Check check = self->check();
    if (!check.packageChanged && check.nodeModulesExists) {
        if (check.fingerprintChanged) {
            self->writeFingerprint(check.folder, check.fingerprint);
            self->log("refreshed stable fingerprint without npm install");
        } else {
            self->log("ready without npm install");
        }
        co_return check.program;
    }
    self->log(std::string("npm install start packageChanged=") + installerFlag(check.packageChanged) +
              " fingerprintChanged=" + installerFlag(check.fingerprintChanged) + " nodeModulesExists=" + installerFlag(check.nodeModulesExists));
    const auto startedAt = std::chrono::steady_clock::now();
    host::ProcessRunner::Options options;
    options.env = self->settings_.environment();
    options.timeout = self->settings_.npmLimit;
    options.reportStartFailure = true;
    // A time-out ends npm's own children too.
    options.newProcessGroup = true;
    auto running = host::ProcessRunner::run(SidecarShell::program, SidecarShell::arguments(installCommand(check.folder)),
                                            std::move(options));
    const host::ProcessRunnerResult result = co_await std::move(running);
    if (!result.started || result.timedOut || result.exitCode != 0) self->failed(result, installerSecondsSince(startedAt));
    self->log("npm install done dt=" + installerSecondsText(installerSecondsSince(startedAt)) + "s");
    self->writeFingerprint(check.folder, check.fingerprint);
    co_return check.program;
}

SidecarInstaller::Check SidecarInstaller::check() const {
    const SidecarPackage& package = settings_.package;
    Check check;
    check.folder = directory();
    platform::AtomicFile::createDirectories(check.folder, 0700);
    check.program = check.folder / package.programName;
    const std::string packageBefore = installerTextOrEmpty(check.folder / packageFileName);
    const std::string lockBefore = installerTextOrEmpty(check.folder / lockFileName);
    writeFiles(check.folder);
    check.fingerprint = fingerprint(package);
    const std::string stored = installerTextOrEmpty(check.folder / fingerprintFileName);
    check.fingerprintChanged = platform::UnicodeText::trimWhitespaceAndNewlines(stored) != check.fingerprint;
    check.packageChanged = packageBefore != package.packageText || lockBefore != package.lockText;
    std::error_code ignored;
    check.nodeModulesExists = fs::exists(check.folder / "node_modules", ignored);
    return check;
}

void SidecarInstaller::writeFiles(const fs::path& folder) const {
    const SidecarPackage& package = settings_.package;
    try {
        platform::AtomicFile::write(folder / package.programName, package.programText, 0644);
        platform::AtomicFile::write(folder / packageFileName, package.packageText, 0644);
        platform::AtomicFile::write(folder / lockFileName, package.lockText, 0644);
    } catch (const std::system_error& error) {
        throw SidecarInstallError::writeFailed(package.agentName, error.what());
    }
}

void SidecarInstaller::failed(const host::ProcessRunnerResult& result, double seconds) const {
    const std::string output = result.stderr + result.stdout;
    const SidecarInstallError error = installerSaysNodeIsMissing(output)
                                          ? SidecarInstallError::nodeNotFound()
                                          : SidecarInstallError::npmInstallFailed(settings_.package.agentName, output, result.exitCode);
    // Without its package files the next call installs again, instead of running
    // this program on whatever the failed run left behind.
    const fs::path folder = directory();
    std::error_code ignored;
    fs::remove(folder / packageFileName, ignored);
    fs::remove(folder / lockFileName, ignored);
    log("npm install failed dt=" + installerSecondsText(seconds) + "s error=" + error.what());
    throw error;
}

void SidecarInstaller::writeFingerprint(const fs::path& folder, const std::string& fingerprint) const {
    try {
        platform::AtomicFile::write(folder / fingerprintFileName, fingerprint, 0644);
    } catch (const std::system_error&) {
        // The next call sees the old fingerprint and writes it again.
    }
}

void SidecarInstaller::log(const std::string& text) const {
    const auto& handle = settings_.log;
    if (handle && handle->isEnabled(platform::SystemLogType::info)) handle->write(platform::SystemLogType::info, settings_.package.logPrefix + text);
}

}  // namespace tamzil::drivers
