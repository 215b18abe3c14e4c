// The process-wide registry of started command runs: launch, output readers, end, time-out and cancel.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tamzil::host {

class ExecRunRegistry : public std::enable_shared_from_this<ExecRunRegistry> {
public:
    static constexpr const char* shellPath = "/bin/zsh";

    using ChunkCallback = std::function<void(const std::string& stream, const std::string& bytes)>;
    // (exit code, signal name such as "SIG15" or empty, error text or empty)
    using CompletionCallback = std::function<void(std::int32_t exitCode, const std::string& signal, const std::string& error)>;

    // The login shell's arguments for the command (LoginShell).
    static std::vector<std::string> shellArguments(const std::string& command);

    static std::shared_ptr<ExecRunRegistry> make(boost::asio::any_io_executor executor);

    // Launches "/bin/zsh -l -i -c command" in the directory as the leader of a
    // new process group and registers it before it returns. The start is awaited on the
    // caller's loop, which goes on meanwhile. A failed launch (or one past the start's bound)
    // calls completion with exit code 1 and the reason, then throws BrokerError (internalError).
    boost::asio::awaitable<void> start(std::string runId, std::string command, std::string directory,
                                       std::chrono::milliseconds timeout, ChunkCallback onChunk, CompletionCallback onCompletion);
    // Ends a registered run's whole process group (ProcessTree::endGroup: the
    // shell starts no further command); false when the id is not registered.
    bool cancel(const std::string& runId);
    // At quit: ends every registered run's process group as cancel does; the runs' ends are
    // reported as they come, while the loop still turns.
    void endAll();
    bool isRegistered(const std::string& runId) const;

private:
    struct Run;
    explicit ExecRunRegistry(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}
    void forget(const std::string& runId, const std::shared_ptr<Run>& run);

    boost::asio::any_io_executor executor_;
    mutable std::mutex lock_;
    std::map<std::string, std::shared_ptr<Run>> running_;
    // Set by endAll: a start that ends its wait after it is ended at once.
    bool endingAll_ = false;
};

}  // namespace tamzil::host
