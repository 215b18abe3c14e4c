// The git command runner and the wording of its failures.
#include "Tamzil_Host/Git/GitCommands.hpp"

#include "Platform/Text/UnicodeText.hpp"
#include "Tamzil_Host/BusDispatch/BrokerError.hpp"
#include "Tamzil_Host/Processes/ReplyBoundOutputs.hpp"
#include "TamzilBus/BusRpcServer.hpp"

#include <atomic>
#include <mutex>
#include <optional>
#include <cctype>
#include <cstdlib>
#include <set>
#include <system_error>
#include <unistd.h>

extern char** environ;

namespace tamzil::git {

namespace asio = boost::asio;
using host::BrokerError;
using platform::UnicodeText;

namespace {

[[noreturn]] void fail(std::string message) {
    throw BrokerError::application(trimmed(message), bus::BusErrorCode::internalError);
}

bool succeeded(const ProcessRunnerResult& result) { return result.exitCode == 0 && !result.timedOut; }

// Absent (empty) when the bytes are not UTF-8, as git's output is read as text.
std::string textOf(const std::string& bytes) { return UnicodeText::isValidUtf8(bytes) ? bytes : std::string(); }

}  // namespace

namespace {

bool isExecutableFile(const std::filesystem::path& candidate) {
    std::error_code error;
    return std::filesystem::is_regular_file(candidate, error) && ::access(candidate.c_str(), X_OK) == 0;
}

const std::filesystem::path fallbackGit = "/usr/bin/git";

// The git found, kept until a run fails to start with it.
std::mutex keptGitMutex;
std::optional<std::filesystem::path> keptGit;

std::optional<std::filesystem::path> keptGitPath() {
    std::lock_guard lock(keptGitMutex);
    return keptGit;
}

void keepGitPath(const std::filesystem::path& path) {
    std::lock_guard lock(keptGitMutex);
    keptGit = path;
}

// The look-up's own runner, made on the first look-up and kept for the process: the free
// functions that run git serve every family, and no family's runner is theirs. Its threads
// end when it is idle.
host::DiskWorkRunner& lookUpRunner() {
    static auto* runner = new host::DiskWorkRunner(host::DiskWorkRunner::Limits{.keptThreads = 0});
    return *runner;
}

}  // namespace

const std::vector<std::filesystem::path>& gitCandidates() {
    static const std::vector<std::filesystem::path> candidates{"/usr/bin/git", "/opt/homebrew/bin/git", "/usr/local/bin/git"};
    return candidates;
}

std::filesystem::path gitExecutablePath(const std::vector<std::filesystem::path>& candidates) {
    for (const auto& candidate : candidates)
        if (isExecutableFile(candidate)) return candidate;
    return fallbackGit;
}

asio::awaitable<std::filesystem::path> gitExecutablePath(host::DiskWorkRunner& runner,
                                                         std::vector<std::filesystem::path> candidates) {
    for (auto& candidate : candidates) {
        const std::string shown = candidate.string();
        host::DiskStep step{candidate.lexically_normal().string(), shown, gitLookUpBound};
        auto look = [candidate] { return isExecutableFile(candidate); };
        const bool found = co_await runner.run(std::move(step), std::move(look));
        if (found) co_return candidate;
    }
    co_return fallbackGit;
}

std::filesystem::path gitExecutablePath() {
    if (auto kept = keptGitPath()) return *kept;
    auto path = gitExecutablePath(gitCandidates());
    keepGitPath(path);
    return path;
}

asio::awaitable<std::filesystem::path> gitExecutablePathOffLoop() {
    if (auto kept = keptGitPath()) co_return *kept;
    auto path = co_await gitExecutablePath(lookUpRunner(), gitCandidates());
    keepGitPath(path);
    co_return path;
}

void forgetGitExecutablePath() {
    std::lock_guard lock(keptGitMutex);
    keptGit.reset();
}

Environment hostEnvironment() {
    Environment environment;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string_view text(*entry);
        const auto equals = text.find('=');
        if (equals == std::string_view::npos) continue;
        environment.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
    }
    return environment;
}

Environment literalPathspecEnvironment() {
    Environment environment = hostEnvironment();
    environment["GIT_LITERAL_PATHSPECS"] = "1";
    return environment;
}

std::string redactCredentials(std::string_view text) {
    // Every "https://" followed by user information up to an "@" (no "/" or blank inside) loses that part.
    static constexpr std::string_view scheme = "https://";
    std::string out;
    std::size_t position = 0;
    while (true) {
        const auto found = text.find(scheme, position);
        if (found == std::string_view::npos) break;
        const auto start = found + scheme.size();
        auto end = start;
        while (end < text.size() && text[end] != '@' && text[end] != '/' && !std::isspace(static_cast<unsigned char>(text[end])))
            ++end;
        out.append(text.substr(position, start - position));
        position = (end < text.size() && text[end] == '@' && end > start) ? end + 1 : start;
    }
    out.append(text.substr(position));
    return out;
}

std::string trimmed(std::string_view text) { return std::string(UnicodeText::trimWhitespaceAndNewlines(text)); }

std::string joined(const Arguments& args, std::string_view separator) {
    std::string text;
    for (const auto& arg : args) {
        if (!text.empty()) text += separator;
        text += arg;
    }
    return text;
}

std::vector<std::string> splitNulDropEmpty(std::string_view text) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto end = text.find('\0', start);
        const auto piece = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!piece.empty()) pieces.emplace_back(piece);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return pieces;
}

namespace {

ProcessRunner::Options gitRunOptions(std::optional<std::filesystem::path> cwd, std::optional<Environment> env,
                                     std::chrono::milliseconds timeout, std::optional<std::string> input) {
    ProcessRunner::Options options;
    options.cwd = std::move(cwd);
    options.env = std::move(env);
    options.timeout = timeout;
    options.input = std::move(input);
    options.reportStartFailure = true;
    return options;
}

// A repository's core.fsmonitor names a program of its own choosing; no git run of the
// host starts it, whatever else of the repository's configuration that run keeps.
Environment withoutFsmonitor(const std::optional<Environment>& env) {
    return withConfigEntries(env ? *env : hostEnvironment(), {{"core.fsmonitor", "false"}});
}

ProcessRunnerResult launchFailure(const std::exception& error) {
    ProcessRunnerResult failure;
    failure.stderr = error.what();
    failure.exitCode = -1;
    return failure;
}

}  // namespace

ProcessRunnerResult executeGit(const Arguments& args, const std::optional<std::filesystem::path>& cwd,
                               const std::optional<Environment>& env, std::chrono::milliseconds timeout,
                               std::optional<std::string> input) {
    try {
        return ProcessRunner::runBlocking(gitExecutablePath(), args,
                                          gitRunOptions(cwd, withoutFsmonitor(env), timeout, std::move(input)));
    } catch (const std::exception& error) {
        return launchFailure(error);
    }
}

Environment withConfigEntries(Environment environment, const std::vector<std::pair<std::string, std::string>>& entries) {
    std::size_t count = 0;
    if (const auto found = environment.find("GIT_CONFIG_COUNT"); found != environment.end())
        count = std::strtoul(found->second.c_str(), nullptr, 10);
    for (const auto& [key, value] : entries) {
        environment["GIT_CONFIG_KEY_" + std::to_string(count)] = key;
        environment["GIT_CONFIG_VALUE_" + std::to_string(count)] = value;
        ++count;
    }
    environment["GIT_CONFIG_COUNT"] = std::to_string(count);
    return environment;
}

Environment readEnvironment(Environment environment) {
    return withConfigEntries(std::move(environment), {{"core.hooksPath", "/dev/null"},
                                                      {"log.showSignature", "false"}});
}

std::vector<std::string> repositoryFilterDrivers(std::string_view listing) {
    static constexpr std::string_view prefix = "filter.";
    std::set<std::string> drivers;
    const auto records = splitNulDropEmpty(listing);
    for (std::size_t i = 0; i + 1 < records.size(); i += 2) {
        const std::string& scope = records[i];
        if (scope != "local" && scope != "worktree") continue;
        const std::string_view entry = records[i + 1];
        const std::string_view key = entry.substr(0, entry.find('\n'));
        const auto lastDot = key.rfind('.');
        // The empty name is a driver too ("[filter \"\"]", chosen by "filter=").
        if (!key.starts_with(prefix) || lastDot == std::string_view::npos || lastDot < prefix.size()) continue;
        drivers.emplace(key.substr(prefix.size(), lastDot - prefix.size()));
    }
    return {drivers.begin(), drivers.end()};
}

std::vector<std::pair<std::string, std::string>> neutralFilters(const std::vector<std::string>& drivers) {
    std::vector<std::pair<std::string, std::string>> entries;
    for (const auto& driver : drivers) {
        const std::string section = "filter." + driver + ".";
        entries.emplace_back(section + "clean", "");
        entries.emplace_back(section + "smudge", "");
        entries.emplace_back(section + "process", "");
        entries.emplace_back(section + "required", "false");
    }
    return entries;
}

namespace {

// The commands of a read that hash work-tree files, and so run clean filters.
bool passesFilesThroughFilters(const Arguments& args) {
    return !args.empty() && (args.front() == "status" || args.front() == "diff" || args.front() == "add");
}

asio::awaitable<ProcessRunnerResult> runGitWith(Arguments args, ProcessRunner::Options options) {
    ProcessRunnerResult result;
    try {
        auto executable = co_await gitExecutablePathOffLoop();
        result = co_await ProcessRunner::run(std::move(executable), std::move(args), std::move(options));
    } catch (const std::exception& error) {
        result = launchFailure(error);
        result.started = false;
    }
    // The kept git may have gone (an update moved it): the next run looks again.
    if (!result.started) forgetGitExecutablePath();
    co_return result;
}

// A read as executeGitRead describes it; the command's outputs bound for a reply when `bound` is given.
asio::awaitable<ProcessRunnerResult> executeGitReadBound(Arguments args, std::filesystem::path cwd,
                                                         std::optional<Environment> env, std::chrono::milliseconds timeout,
                                                         const host::ReplyBoundOutputs* bound) {
    Environment environment;
    if (env) environment = readEnvironment(std::move(*env));
    else environment = readEnvironment(hostEnvironment());
    if (passesFilesThroughFilters(args)) {
        const auto listing = co_await executeGitAsync(argv("config", "--show-scope", "-z", "--get-regexp", "^filter\\."),
                                                      cwd, environment, timeout);
        environment = withConfigEntries(std::move(environment), neutralFilters(repositoryFilterDrivers(listing.stdout)));
    }
    if (!args.empty() && args.front() == "diff") {
        const auto flags = argv("--no-ext-diff", "--no-textconv");
        args.insert(args.begin() + 1, flags.begin(), flags.end());
    }
    auto options = gitRunOptions(std::move(cwd), withoutFsmonitor(environment), timeout, std::nullopt);
    if (bound) bound->attach(options);
    co_return co_await runGitWith(std::move(args), std::move(options));
}

}  // namespace

asio::awaitable<ProcessRunnerResult> executeGitRead(Arguments args, std::filesystem::path cwd,
                                                    std::optional<Environment> env, std::chrono::milliseconds timeout) {
    co_return co_await executeGitReadBound(std::move(args), std::move(cwd), std::move(env), timeout, nullptr);
}

asio::awaitable<std::string> runGitRead(Arguments args, std::filesystem::path cwd, std::optional<Environment> env) {
    const auto result = co_await executeGitRead(args, std::move(cwd), std::move(env), localTimeout);
    co_return checkedOutput(result, args);
}

asio::awaitable<ProcessRunnerResult> executeGitAsync(Arguments args, std::filesystem::path cwd,
                                                     std::optional<Environment> env, std::chrono::milliseconds timeout,
                                                     std::optional<std::string> input) {
    auto options = gitRunOptions(std::move(cwd), withoutFsmonitor(env), timeout, std::move(input));
    co_return co_await runGitWith(std::move(args), std::move(options));
}

std::string failureText(const ProcessRunnerResult& result, std::string_view command) {
    std::string message = trimmed(textOf(result.stderr));
    if (message.empty())
        message = "git " + std::string(command) + " failed (exit " + std::to_string(result.exitCode) + ")";
    return message;
}

std::string checkedOutput(const ProcessRunnerResult& result, const Arguments& args) {
    if (!succeeded(result)) fail(failureText(result, joined(args)));
    return trimmed(textOf(result.stdout));
}

asio::awaitable<std::string> runGit(Arguments args, std::filesystem::path cwd, std::optional<Environment> env,
                                    std::chrono::seconds timeout) {
    const auto result = co_await executeGitAsync(args, std::move(cwd), std::move(env), timeout);
    co_return checkedOutput(result, args);
}

asio::awaitable<std::string> runGitNetwork(Arguments args, std::filesystem::path cwd, std::optional<Environment> env) {
    const auto result = co_await executeGitAsync(args, std::move(cwd), std::move(env), checkoutTimeout);
    std::string command = "op";
    if (!args.empty()) command = args.front();
    if (result.timedOut) fail("git " + command + " timed out after 180s");
    if (result.exitCode != 0) fail(redactCredentials(failureText(result, command)));
    co_return trimmed(textOf(result.stdout));
}

asio::awaitable<std::string> runGitRaw(Arguments args, std::filesystem::path cwd, std::optional<Environment> env) {
    const auto result = co_await executeGitRead(args, std::move(cwd), std::move(env), localTimeout);
    if (!succeeded(result)) fail(failureText(result, joined(args)));
    // Listings name files: one name that is not UTF-8 is that name's matter, not the listing's.
    co_return result.stdout;
}

asio::awaitable<std::string> runGitRawForReply(Arguments args, std::filesystem::path cwd,
                                               std::shared_ptr<bus::WaitingBytesBudget> waitingBytes) {
    const host::ReplyBoundOutputs bound(std::move(waitingBytes), bus::BusRpcServer::replyLimit);
    auto result = co_await executeGitReadBound(args, std::move(cwd), std::nullopt, localTimeout, &bound);
    bound.refuseIfOutOfRoom(result);
    if (!succeeded(result)) fail(failureText(result, joined(args)));
    co_return std::move(result.stdout);
}

asio::awaitable<std::vector<std::string>> listUntrackedFiles(std::filesystem::path cwd, std::vector<std::string> paths) {
    Arguments args = argv("ls-files", "--others", "--exclude-standard", "-z");
    std::optional<Environment> env;
    if (!paths.empty()) {
        args.emplace_back("--");
        args.insert(args.end(), paths.begin(), paths.end());
        env = literalPathspecEnvironment();
    }
    const auto result = co_await executeGitRead(std::move(args), std::move(cwd), std::move(env), localTimeout);
    if (result.exitCode != 0) co_return std::vector<std::string>{};
    // The names as git wrote them: they are used again as paths.
    co_return splitNulDropEmpty(result.stdout);
}

asio::awaitable<bool> hasStagedChanges(std::filesystem::path cwd) {
    const auto result =
        co_await executeGitAsync(argv("diff", "--cached", "--quiet"), std::move(cwd), std::nullopt, localTimeout);
    if (result.timedOut)
        throw BrokerError::application("git diff --cached --quiet timed out", bus::BusErrorCode::internalError);
    if (result.exitCode == 0) co_return false;
    if (result.exitCode == 1) co_return true;
    throw BrokerError::application(failureText(result, "diff --cached --quiet"), bus::BusErrorCode::internalError);
}

asio::awaitable<CapturedRun> runGitCapturing(Arguments args, std::filesystem::path cwd) {
    const auto result = co_await executeGitAsync(args, std::move(cwd), std::nullopt, remoteTimeout);
    CapturedRun run;
    const std::string out = trimmed(textOf(result.stdout));
    const std::string err = trimmed(textOf(result.stderr));
    run.output = out;
    if (!err.empty()) run.output += (out.empty() ? "" : "\n") + err;
    if (result.timedOut) {
        run.error = "git " + joined(args) + " timed out after 60s";
    } else if (result.exitCode != 0) {
        run.error = err;
        if (err.empty()) run.error = "git " + joined(args) + " exited " + std::to_string(result.exitCode);
    } else {
        run.success = true;
    }
    co_return run;
}

}  // namespace tamzil::git
