// Which coding agents are installed on this computer and signed in here.
#pragma once

#include "Tamzil_Host/Agents/Credentials/AgentSpec.hpp"
#include "Tamzil_Host/Processes/BlockingWork.hpp"
#include "Tamzil_Host/Processes/ChildProcessEnvironment.hpp"

#include "tamzil/v1/agent/agent.pb.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tamzil::agents {

// What probing one agent found.
struct InstalledAgentInfo {
    std::string id;
    std::string name;
    std::string command;
    bool installed = false;
    std::optional<std::string> binaryPath;
    bool authSetup = false;
    // The auth file's full path, or "keychain:" and the item's service name.
    std::optional<std::string> authSource;
};

// Probes the known agents anew on every call: nothing is cached, nothing is
// thrown or logged. A program or login that cannot be found, a tool that fails
// or runs out of time all read as "not there".
class AgentDetection {
public:
    static constexpr std::chrono::milliseconds whichLimit{2'000};
    static constexpr std::chrono::milliseconds loginShellLimit{4'000};
    static constexpr std::chrono::milliseconds keychainLimit{2'000};

    struct Dependencies {
        // Every probe runs here: the program look-ups (awaited children) and the file
        // checks. The Secret Service searches are awaited, holding none of its threads.
        boost::asio::any_io_executor blocking;
        // Auth paths are relative to it.
        std::filesystem::path home;
        // The environment of `which` and of the login shell.
        std::function<host::EnvironmentMap()> environment = [] { return host::childProcessEnvironment(); };
        // How long the login shell may take to look a command up.
        std::chrono::milliseconds loginShellTimeLimit = loginShellLimit;
    };

    explicit AgentDetection(Dependencies dependencies);

    // One record per known agent in table order, then the fixed record of the
    // maker's own agent. The four probes overlap. A probe that reaches the blocking
    // executor past startBy is not run: the budget's refusal is thrown instead.
    boost::asio::awaitable<v1::agent::ListInstalledResponse> listInstalled(host::WorkStartBy startBy = std::nullopt) const;
    // Program and login of one agent, probed on the blocking executor.
    boost::asio::awaitable<InstalledAgentInfo> probeAgent(AgentSpec spec, host::WorkStartBy startBy = std::nullopt) const;
    // `which`, else the user's login shell, on the blocking executor; nothing when neither finds it.
    boost::asio::awaitable<std::optional<std::string>> resolveBinaryPath(std::string command) const;

    // Whether the agent has its own login here: a usable auth file, else its
    // Secret Service item. Blocks for up to keychainLimit, for callers that cannot await.
    bool hasLocalCredential(std::string_view agentId) const;
    // The same, awaited: the files checked on the blocking executor, the Secret Service
    // search holding no thread. The detection must outlive the call.
    boost::asio::awaitable<bool> localCredential(std::string agentId) const;

    // The first line, trimmed of blanks and tabs, that is not empty.
    static std::optional<std::string> firstNonEmptyLine(std::optional<std::string_view> text);
    // The first line, trimmed of blanks and tabs, that is an absolute path to an
    // executable file: what start-up files print around it never counts.
    static std::optional<std::string> firstExecutablePathLine(std::string_view text);
    // A regular file with bytes in it, or a folder; a final link does not count.
    static bool isUsableAuthFile(const std::filesystem::path& path);
    // "command -v '<command>'", each quote of the command written '\''.
    static std::string loginShellLookup(std::string_view command);

    const std::filesystem::path& home() const { return dependencies_.home; }

private:
    boost::asio::awaitable<InstalledAgentInfo> probeHere(AgentSpec spec, host::WorkStartBy startBy) const;
    boost::asio::awaitable<std::optional<std::string>> resolveHere(std::string command) const;
    // The first usable auth file's full path, else "keychain:<service>" when its item exists;
    // the look-up awaited, or blocking its thread.
    boost::asio::awaitable<std::optional<std::string>> awaitLoginSource(AgentSpec spec) const;
    std::optional<std::string> loginSource(const AgentSpec& spec) const;
    std::optional<std::string> usableAuthFile(const AgentSpec& spec) const;

    Dependencies dependencies_;
};

}  // namespace tamzil::agents
