// One-shot questions to the Codex command-line program: start `codex app-server`, initialize, one request, end it.
#pragma once

#include "Tamzil_Host/Agents/AppServer/CodexAppServerCallError.hpp"
#include "Tamzil_Host/Processes/ChildProcessEnvironment.hpp"

#include <boost/asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>

namespace tamzil::drivers::CodexAppServer {

// A client for one app-server process, run through the user's login shell
// (`/bin/zsh -l -i -c "exec codex app-server"`) so that their PATH finds it,
// with exactly the environment given. Creating it starts nothing.
class Client {
public:
    static constexpr const char* shell = "/bin/zsh";
    static constexpr const char* command = "exec codex app-server";
    // Standard error kept for the error messages, decoded line by line.
    static constexpr std::size_t stderrLimit = 64 * 1024;
    // Characters of standard error added to a failure's message.
    static constexpr std::size_t stderrInMessage = 500;
    // After SIGTERM the process has this long before SIGKILL.
    static constexpr std::chrono::seconds killGrace{1};
    // The name of the call's time limit on the timer clock, for a test that holds it.
    static constexpr const char* callLimitWaitName = "codex app-server call limit";

    explicit Client(host::EnvironmentMap environment);

    // Starts the process, performs the initialize handshake, sends one request
    // and returns its result (any JSON value). Throws CallError when the process
    // cannot be started, when no answer comes within the time limit (handshake
    // included), when the process ends first or when the answer is an error; a
    // failure after the start carries the first 500 characters of standard
    // error. The process is ended and reaped before the call returns.
    boost::asio::awaitable<nlohmann::json> call(std::string method, nlohmann::json params,
                                                std::chrono::milliseconds timeout) const;

    // The initialize request's params.
    static nlohmann::json initializeParams();

private:
    host::EnvironmentMap environment_;
};

}  // namespace tamzil::drivers::CodexAppServer
