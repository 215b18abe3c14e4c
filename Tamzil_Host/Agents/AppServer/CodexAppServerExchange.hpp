// One app-server process from its start to its reaping: the handshake, one request, the time limit.
#pragma once

#include "Platform/SystemFacts/TimerClock.hpp"
#include "Tamzil_Host/Agents/AppServer/CodexAppServerCallError.hpp"
#include "Tamzil_Host/Agents/AppServer/LineFramer.hpp"
#include "Tamzil_Host/Agents/AppServer/StderrLines.hpp"
#include "Tamzil_Host/Processes/ChildLaunch.hpp"
#include "Tamzil_Host/Processes/ChildProcessEnvironment.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace tamzil::drivers::CodexAppServer {

// Every handler runs on one strand: the readers of the two outputs, the
// process's end (through its pidfd), the time limit and the waiting request.
class Exchange : public std::enable_shared_from_this<Exchange> {
public:
    // Starts the process and runs the whole exchange on a strand of the caller's executor.
    // `endFd`, when given (owned from here), stands for the process's pidfd: a test hands in
    // one that reads ready before the end.
    static boost::asio::awaitable<nlohmann::json> run(host::EnvironmentMap environment, std::string method,
                                                      nlohmann::json params, std::chrono::milliseconds timeout,
                                                      int endFd = -1);

private:
    using Outcome = std::variant<nlohmann::json, CallError>;

    static boost::asio::awaitable<nlohmann::json> runHere(host::EnvironmentMap environment, std::string method,
                                                          nlohmann::json params, std::chrono::milliseconds timeout,
                                                          int endFd);
    Exchange(const boost::asio::any_io_executor& executor, host::ChildLaunch launch, std::string method, int endFd);

    boost::asio::awaitable<nlohmann::json> exchange(nlohmann::json params, std::chrono::milliseconds timeout);
    boost::asio::awaitable<nlohmann::json> request(std::string method, nlohmann::json params);
    void notify(std::string_view method, const nlohmann::json& params);
    void send(const std::string& bytes);
    void writeUnsent();
    void readOutput();
    void readErrors();
    void watchExit();
    void armLimit(std::chrono::milliseconds timeout);
    void takeOutput(std::string_view bytes);
    void drainOutputs();
    void noteExit();
    bool reapIfEnded();
    void failAll(const CallError& error);
    CallError withStderr(const CallError& error) const;
    boost::asio::awaitable<void> close();
    boost::asio::awaitable<void> waitForExit(std::chrono::steady_clock::duration limit);
    void closeDescriptors();

    host::ChildLaunch launch_;
    std::string method_;
    boost::asio::posix::stream_descriptor input_;
    boost::asio::posix::stream_descriptor output_;
    boost::asio::posix::stream_descriptor errors_;
    boost::asio::posix::stream_descriptor exit_;
    platform::Timer limit_;
    boost::asio::steady_timer outcomeReady_;
    boost::asio::steady_timer exitSeen_;
    LineFramer framer_;
    StderrLines stderr_;
    std::string unsent_;
    std::int64_t nextId_ = 1;
    std::optional<std::int64_t> pendingId_;
    std::optional<Outcome> outcome_;
    bool closed_ = false;
    bool exited_ = false;
};

}  // namespace tamzil::drivers::CodexAppServer
