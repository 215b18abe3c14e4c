// AgentDetection: program look-ups through `which` and the login shell, logins through files and the Secret Service.
#include "Tamzil_Host/Agents/Credentials/AgentDetection.hpp"
#include "Tamzil_Host/Processes/PoolWorkHandBack.hpp"

#include "Platform/Keychain/GenericPasswordSearch.hpp"
#include "Platform/Text/UnicodeText.hpp"
#include "Tamzil_Host/Processes/LoginShell.hpp"
#include "Tamzil_Host/Processes/ProcessRunner.hpp"
#include "Tamzil_Host/Processes/ShellQuoting.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/stat.h>
#include <unistd.h>

namespace tamzil::agents {

namespace asio = boost::asio;

namespace {

v1::agent::InstalledAgent wireRecord(const InstalledAgentInfo& info) {
    v1::agent::InstalledAgent record;
    record.set_id(info.id);
    record.set_name(info.name);
    record.set_command(info.command);
    record.set_installed(info.installed);
    record.set_binary_path(info.binaryPath.value_or(""));
    record.set_auth_setup(info.authSetup);
    record.set_auth_source(info.authSource.value_or(""));
    return record;
}

// The maker's own agent: the host runs no program for it.
v1::agent::InstalledAgent makersAgentRecord() {
    v1::agent::InstalledAgent record;
    record.set_id("tamzil");
    record.set_name("Tamzil Agent");
    record.set_command("tamzil");
    return record;
}

// The first line between line feeds, trimmed of blanks and tabs, that is not
// empty and that accept takes.
template <class Accept>
std::optional<std::string> firstLineWhere(std::string_view text, Accept accept) {
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const auto line = platform::UnicodeText::trimWhitespace(text.substr(start, end - start));
        if (!line.empty() && accept(line)) return std::string(line);
        start = end + 1;
    }
    return std::nullopt;
}

bool isExecutableFile(std::string_view line) {
    if (line.front() != '/') return false;
    const std::string path(line);
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::vector<std::string> loginShellArguments(std::string_view command) {
    return host::LoginShell::arguments(AgentDetection::loginShellLookup(command));
}

// Several probes refused past the bound reach the caller as the refusal, not as the operators'
// wrapper (nested once for each of the chained awaitable operators).
std::exception_ptr firstOfAll(std::exception_ptr failure) {
    for (;;) {
        try {
            std::rethrow_exception(failure);
        } catch (const asio::multiple_exceptions& failures) {
            failure = failures.first_exception();
        } catch (...) {
            return failure;
        }
    }
}

bool succeeded(const host::ProcessRunnerResult& result) { return result.exitCode == 0 && !result.timedOut; }

}  // namespace

AgentDetection::AgentDetection(Dependencies dependencies) : dependencies_(std::move(dependencies)) {}

asio::awaitable<v1::agent::ListInstalledResponse> AgentDetection::listInstalled(host::WorkStartBy startBy) const {
    using namespace asio::experimental::awaitable_operators;
    const auto& rows = AgentSpec::known();
    // All four start before any is awaited; the tuple keeps table order.
    auto all = probeAgent(rows[0], startBy) && probeAgent(rows[1], startBy) && probeAgent(rows[2], startBy) &&
               probeAgent(rows[3], startBy);
    std::exception_ptr failure;
    std::optional<std::tuple<InstalledAgentInfo, InstalledAgentInfo, InstalledAgentInfo, InstalledAgentInfo>> infos;
    try {
        infos.emplace(co_await std::move(all));
    } catch (const asio::multiple_exceptions& failures) {
        failure = failures.first_exception();
    }
    // A probe refused past the bound has the operators cancel its siblings, and which failure
    // comes first is chance: past the bound the answer is the refusal whichever it was.
    if (failure) host::refuseWhenLate(startBy);
    if (failure) std::rethrow_exception(firstOfAll(failure));
    v1::agent::ListInstalledResponse response;
    std::apply([&](const auto&... info) { ((*response.add_agents() = wireRecord(info)), ...); }, *infos);
    *response.add_agents() = makersAgentRecord();
    co_return response;
}

asio::awaitable<InstalledAgentInfo> AgentDetection::probeAgent(AgentSpec spec, host::WorkStartBy startBy) const {
    auto probe = probeHere(std::move(spec), startBy);
    // On a strand of the pool of its own: the caller's cancellation reaches the probe there, never
    // beside it on another of the pool's threads. The four probes still run side by side.
    InstalledAgentInfo info = co_await host::awaitPoolWork(dependencies_.blocking, std::move(probe));
    co_return info;
}

asio::awaitable<InstalledAgentInfo> AgentDetection::probeHere(AgentSpec spec, host::WorkStartBy startBy) const {
    host::refuseWhenLate(startBy);
    InstalledAgentInfo info;
    info.id = spec.id;
    info.name = spec.name;
    info.command = spec.command;
    info.binaryPath = co_await resolveHere(spec.command);
    info.installed = info.binaryPath.has_value();
    auto login = awaitLoginSource(spec);
    info.authSource = co_await std::move(login);
    info.authSetup = info.authSource.has_value();
    co_return info;
}

asio::awaitable<std::optional<std::string>> AgentDetection::resolveBinaryPath(std::string command) const {
    auto resolve = resolveHere(std::move(command));
    std::optional<std::string> path = co_await host::awaitPoolWork(dependencies_.blocking, std::move(resolve));
    co_return path;
}

asio::awaitable<std::optional<std::string>> AgentDetection::resolveHere(std::string command) const {
    host::ProcessRunner::Options options;
    options.env = dependencies_.environment();
    options.timeout = whichLimit;
    options.reportStartFailure = true;
    std::filesystem::path whichProgram = "/usr/bin/which";
    std::vector<std::string> whichArguments = {command};
    const auto which = co_await host::ProcessRunner::run(std::move(whichProgram), std::move(whichArguments), options);
    if (succeeded(which))
        if (auto path = firstNonEmptyLine(which.stdoutText())) co_return path;
    options.timeout = dependencies_.loginShellTimeLimit;
    std::filesystem::path shellProgram = "/bin/zsh";
    std::vector<std::string> shellArguments = loginShellArguments(command);
    const auto shell = co_await host::ProcessRunner::run(std::move(shellProgram), std::move(shellArguments), options);
    if (!succeeded(shell)) co_return std::nullopt;
    co_return firstExecutablePathLine(shell.stdoutText().value_or(""));
}

bool AgentDetection::hasLocalCredential(std::string_view agentId) const {
    const AgentSpec* spec = AgentSpec::find(agentId);
    return spec != nullptr && loginSource(*spec).has_value();
}

asio::awaitable<std::optional<std::string>> AgentDetection::awaitLoginSource(AgentSpec spec) const {
    if (auto file = usableAuthFile(spec)) co_return file;
    if (!spec.keychainService) co_return std::nullopt;
    platform::GenericPasswordSearch::Query query{*spec.keychainService, std::nullopt};
    auto search = platform::GenericPasswordSearch::exists(std::move(query), keychainLimit);
    const bool found = co_await std::move(search);
    if (!found) co_return std::nullopt;
    co_return "keychain:" + *spec.keychainService;
}

asio::awaitable<bool> AgentDetection::localCredential(std::string agentId) const {
    const AgentSpec* spec = AgentSpec::find(agentId);
    if (spec == nullptr) co_return false;
    auto checkFiles = [this, spec] { return usableAuthFile(*spec).has_value(); };
    const bool inFile = co_await host::runBlockingWork(dependencies_.blocking, std::move(checkFiles));
    if (inFile) co_return true;
    if (!spec->keychainService) co_return false;
    platform::GenericPasswordSearch::Query query{*spec->keychainService, std::nullopt};
    auto search = platform::GenericPasswordSearch::exists(std::move(query), keychainLimit);
    const bool found = co_await std::move(search);
    co_return found;
}

std::optional<std::string> AgentDetection::loginSource(const AgentSpec& spec) const {
    if (auto file = usableAuthFile(spec)) return file;
    if (!spec.keychainService) return std::nullopt;
    if (!platform::GenericPasswordSearch::existsBlocking({*spec.keychainService, std::nullopt}, keychainLimit))
        return std::nullopt;
    return "keychain:" + *spec.keychainService;
}

std::optional<std::string> AgentDetection::usableAuthFile(const AgentSpec& spec) const {
    for (const auto& entry : spec.authPaths) {
        const auto path = dependencies_.home / entry;
        if (isUsableAuthFile(path)) return path.string();
    }
    return std::nullopt;
}

std::optional<std::string> AgentDetection::firstNonEmptyLine(std::optional<std::string_view> text) {
    return firstLineWhere(text.value_or(""), [](std::string_view) { return true; });
}

std::optional<std::string> AgentDetection::firstExecutablePathLine(std::string_view text) {
    return firstLineWhere(text, isExecutableFile);
}

bool AgentDetection::isUsableAuthFile(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return false;
    if (S_ISDIR(info.st_mode)) return true;
    return S_ISREG(info.st_mode) && info.st_size > 0;
}

std::string AgentDetection::loginShellLookup(std::string_view command) {
    return "command -v " + host::shellSingleQuoted(command);
}

}  // namespace tamzil::agents
