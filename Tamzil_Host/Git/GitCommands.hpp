// The git command runner: finds git, runs it with a time-out and words its failures.
#pragma once

#include "Tamzil_Host/Processes/BlockingWork.hpp"
#include "Tamzil_Host/Processes/DiskWorkRunner.hpp"
#include "Tamzil_Host/Processes/ProcessRunner.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace tamzil::bus {
class WaitingBytesBudget;
}

namespace tamzil::git {

using host::ProcessRunner;
using host::ProcessRunnerResult;
using Environment = std::map<std::string, std::string>;
using Arguments = std::vector<std::string>;

// An argument list of any mix of texts.
template <class... Parts>
Arguments argv(Parts&&... parts) {
    return Arguments{std::string(std::forward<Parts>(parts))...};
}

// Log metadata from key, value, key, value...: for the same reason.
inline void addFields(nlohmann::ordered_json&) {}
template <class Value, class... Rest>
void addFields(nlohmann::ordered_json& fields, const char* key, Value&& value, Rest&&... rest) {
    fields[key] = std::forward<Value>(value);
    addFields(fields, std::forward<Rest>(rest)...);
}
template <class... Parts>
nlohmann::ordered_json meta(Parts&&... parts) {
    nlohmann::ordered_json fields = nlohmann::ordered_json::object();
    addFields(fields, std::forward<Parts>(parts)...);
    return fields;
}

inline constexpr std::chrono::seconds localTimeout{8};
inline constexpr std::chrono::seconds remoteTimeout{60};
// A commit may run hooks; killing one mid-write would leave a broken index.
inline constexpr std::chrono::seconds commitTimeout{120};
inline constexpr std::chrono::seconds checkoutTimeout{180};

// What runGitCapturing gives: never an exception, git's outcome in words.
struct CapturedRun {
    bool success = false;
    std::string output;
    std::string error;
};

// How long the look at one candidate git may take before the run that needs it fails with its path.
inline constexpr std::chrono::milliseconds gitLookUpBound{10'000};
// The host's own candidates, in the order they are looked at.
const std::vector<std::filesystem::path>& gitCandidates();

// The first executable of the candidates, "/usr/bin/git" when none is; the host's own
// candidates are looked up once and kept (a disk look-up, blocking: for the blocking runs alone).
std::filesystem::path gitExecutablePath();
// gitExecutablePath() for a run awaited on an I/O thread: until it is known, each candidate is
// looked at in a step of the look-up's own disk-work runner, within gitLookUpBound, and a
// candidate whose disk does not answer fails the run with its path. Kept once found.
boost::asio::awaitable<std::filesystem::path> gitExecutablePathOffLoop();
// A run that could not start with the kept git: the next run looks it up again.
void forgetGitExecutablePath();
std::filesystem::path gitExecutablePath(const std::vector<std::filesystem::path>& candidates);
// The same look-up over the candidates, each in a step of the runner.
boost::asio::awaitable<std::filesystem::path> gitExecutablePath(host::DiskWorkRunner& runner,
                                                                std::vector<std::filesystem::path> candidates);

// A copy of the host's environment, for the runs that must add a variable.
Environment hostEnvironment();
// The host's environment with GIT_LITERAL_PATHSPECS=1: request paths are names, never pathspec magic.
Environment literalPathspecEnvironment();

// Every "https://user:secret@" becomes "https://".
std::string redactCredentials(std::string_view text);
// Trimmed of white space and line breaks.
std::string trimmed(std::string_view text);

// One git run, blocking, never throwing: a launch failure is exit status -1
// with its description as standard error. Never on a pool thread (it would hold it
// while git runs): the host's own runs are awaited (executeGitAsync).
ProcessRunnerResult executeGit(const Arguments& args, const std::optional<std::filesystem::path>& cwd,
                               const std::optional<Environment>& env, std::chrono::milliseconds timeout,
                               std::optional<std::string> input = std::nullopt);

// The failure text of a run: its standard error when it says something, else
// "git <command> failed (exit <n>)".
std::string failureText(const ProcessRunnerResult& result, std::string_view command);
// Standard output trimmed when the run succeeded; throws BrokerError INTERNAL otherwise.
std::string checkedOutput(const ProcessRunnerResult& result, const Arguments& args);

// How long one of a request's disk steps (a look at a checkout, a folder made, an index copied,
// one entry of a removal) may take before the request is answered with its path.
inline constexpr std::chrono::milliseconds diskStepBound{10'000};

// A request's disk steps: the runner they run on (the service's) and the bound on their start.
// Each step may wait for a thread as long as the request could still have waited in the bus's
// queue when its handler began; the request's own git runs in between do not count against it,
// a runner that stays full does.
struct DiskStepBound {
    host::WorkStartBy startBy;
    platform::TimerClock::time_point began = platform::TimerClock::now();
    std::shared_ptr<host::DiskWorkRunner> runner;

    // The same runner, with no bound on the start: for the steps that clean up whatever the
    // request's bound (a private index copy removed).
    DiskStepBound unbounded() const {
        DiskStepBound cleanUp;
        cleanUp.runner = runner;
        return cleanUp;
    }

    // For a step begun now.
    host::WorkStartBy forStepNow() const {
        if (!startBy) return std::nullopt;
        return *startBy + (platform::TimerClock::now() - began);
    }
};

// Runs f() as a step of the disk-work runner on `path` (absolute, standardized), within
// diskStepBound: answered at it with the error that names the path; refused, never begun, when a
// thread is free only past the request's bound. f must own what it uses.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> onDisk(host::DiskWorkRunner& runner, const DiskStepBound& bound,
                                                        const std::filesystem::path& path, F f, bool walks = false) {
    host::DiskStep step{path.string(), path.string(), diskStepBound, walks};
    return runner.run(std::move(step), std::move(f), bound.forStepNow());
}
// The same on the bound's runner, which the service that made the bound named.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> onDisk(const DiskStepBound& bound, const std::filesystem::path& path, F f,
                                                        bool walks = false) {
    if (!bound.runner) throw std::logic_error("a disk step without a runner");
    return onDisk(*bound.runner, bound, path, std::move(f), walks);
}

// Configuration entries added to an environment the way git reads them
// (GIT_CONFIG_COUNT, GIT_CONFIG_KEY_<n>, GIT_CONFIG_VALUE_<n>): keys and values
// stay apart, so a driver name holding "=" or "." cannot bend them.
Environment withConfigEntries(Environment environment, const std::vector<std::pair<std::string, std::string>>& entries);
// Overrides that keep a repository's own settings and hooks from starting programs
// during a read (every run of the host already has no fsmonitor hook): no hooks (a
// refreshed index fires post-index-change), no signature checks in a log.
Environment readEnvironment(Environment environment);
// The filter drivers (clean, smudge, process) that the repository's own configuration
// defines, from "config --show-scope -z --get-regexp": the user's global and system
// drivers (git-lfs, say) stay in force, a repository's are its own choice, not the user's.
std::vector<std::string> repositoryFilterDrivers(std::string_view listing);
// Entries that switch the named filter drivers off without failing a required one.
std::vector<std::pair<std::string, std::string>> neutralFilters(const std::vector<std::string>& drivers);

// One git run that only reads, awaited like executeGitAsync: the read environment, and
// for the commands that pass work-tree files through filters (status, diff, add to a
// private index) the repository's own filter drivers off; a diff uses neither an
// external diff program nor textconv.
boost::asio::awaitable<ProcessRunnerResult> executeGitRead(Arguments args, std::filesystem::path cwd,
                                                           std::optional<Environment> env,
                                                           std::chrono::milliseconds timeout);
// Trimmed standard output of a read; throws like runGit.
boost::asio::awaitable<std::string> runGitRead(Arguments args, std::filesystem::path cwd,
                                               std::optional<Environment> env = std::nullopt);

// One git run awaited without a waiting thread (a fetch or push to a remote
// that hangs costs the short reads nothing), never throwing like executeGit; `input`
// is written to its standard input, which is the null device without it.
boost::asio::awaitable<ProcessRunnerResult> executeGitAsync(Arguments args, std::filesystem::path cwd,
                                                            std::optional<Environment> env,
                                                            std::chrono::milliseconds timeout,
                                                            std::optional<std::string> input = std::nullopt);

// Trimmed standard output; throws BrokerError INTERNAL with git's words.
boost::asio::awaitable<std::string> runGit(Arguments args, std::filesystem::path cwd,
                                           std::optional<Environment> env = std::nullopt,
                                           std::chrono::seconds timeout = localTimeout);
// The checkout commands (180 s); failure texts are credential-redacted.
boost::asio::awaitable<std::string> runGitNetwork(Arguments args, std::filesystem::path cwd,
                                                  std::optional<Environment> env = std::nullopt);
// Standard output exactly as git wrote it, bytes that are not UTF-8 included (8 s),
// run as a read; throws like runGit.
boost::asio::awaitable<std::string> runGitRaw(Arguments args, std::filesystem::path cwd,
                                              std::optional<Environment> env = std::nullopt);
// As runGitRaw, for a waiting call whose reply its output becomes: each output is kept up to the
// bus's reply limit and charged to the call's waiting bytes as it comes (none: uncharged); past
// either git is ended at once and the call answered PAYLOAD_TOO_LARGE or UNAVAILABLE.
boost::asio::awaitable<std::string> runGitRawForReply(Arguments args, std::filesystem::path cwd,
                                                      std::shared_ptr<bus::WaitingBytesBudget> waitingBytes);
// Untracked, not ignored files; empty when git fails.
boost::asio::awaitable<std::vector<std::string>> listUntrackedFiles(std::filesystem::path cwd,
                                                                    std::vector<std::string> paths);
// "diff --cached --quiet": true when the index differs from HEAD.
boost::asio::awaitable<bool> hasStagedChanges(std::filesystem::path cwd);
// The 60-second run that reports instead of throwing.
boost::asio::awaitable<CapturedRun> runGitCapturing(Arguments args, std::filesystem::path cwd);

// Splits at every NUL, dropping empty pieces.
std::vector<std::string> splitNulDropEmpty(std::string_view text);

}  // namespace tamzil::git

#include "Tamzil_Host/BusDispatch/WorkspaceCwd.hpp"

namespace tamzil::git {

using host::resolveWorkspaceCwd;
std::string joined(const Arguments& args, std::string_view separator = " ");

}  // namespace tamzil::git
