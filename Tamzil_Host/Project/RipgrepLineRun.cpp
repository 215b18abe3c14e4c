// Streams rg's standard output into lines on the child's strand, with the search's time-out.
#include "Tamzil_Host/Project/RipgrepLineRun.hpp"

#include "Platform/SystemFacts/TimerClock.hpp"
#include "Tamzil_Host/Processes/StreamedChild.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <optional>
#include <system_error>

namespace tamzil::project {

namespace {

namespace asio = boost::asio;

// What one run gathers on the child's strand.
struct LineRunState {
    RipgrepLineRun::LineHandler onLine;
    char lineEnd = '\n';
    bool wantsLines = true;
    std::string partialLine;
    std::string stderr;
    bool timedOut = false;
    std::optional<platform::Timer> deadline;

    void hand(std::string_view line) { wantsLines = onLine(line); }

    // Splits a chunk on its line ends; a line cut by the chunk's end waits for the next chunk.
    void takeChunk(std::string_view chunk) {
        while (wantsLines && !chunk.empty()) {
            const std::size_t newline = chunk.find(lineEnd);
            if (newline == std::string_view::npos) {
                partialLine.append(chunk);
                return;
            }
            if (partialLine.empty()) {
                hand(chunk.substr(0, newline));
            } else {
                partialLine.append(chunk.substr(0, newline));
                hand(partialLine);
                partialLine.clear();
            }
            chunk.remove_prefix(newline + 1);
        }
    }

    void takeLastLine() {
        if (wantsLines && !partialLine.empty()) hand(partialLine);
        partialLine.clear();
    }
};

asio::awaitable<std::shared_ptr<host::StreamedChild>> launchRipgrep(asio::any_io_executor executor, std::filesystem::path rg,
                                                                   std::vector<std::string> args, std::string root) {
    try {
        auto launching = host::StreamedChild::launchAwaited(std::move(executor), rg, std::move(args), RipgrepLineRun::launchRequest(root));
        co_return co_await std::move(launching);
    } catch (const std::system_error& failure) {
        // The same text as the process runner's for a program that cannot be started.
        throw std::system_error(failure.code(), "cannot start " + rg.string());
    }
}

void armDeadline(const std::shared_ptr<LineRunState>& state, const std::shared_ptr<host::StreamedChild>& child,
                 std::chrono::milliseconds timeout) {
    state->deadline.emplace(child->executor(), RipgrepLineRun::timeoutWaitName, timeout);
    state->deadline->async_wait([state, weakChild = std::weak_ptr(child)](const boost::system::error_code& error) {
        const auto child = weakChild.lock();
        if (error || !child) return;
        if (child->whileUnreaped([](pid_t) {})) {
            state->timedOut = true;
            child->terminate(host::ProcessRunner::killGrace);
        }
    });
}

}  // namespace

host::ChildLaunch::Request RipgrepLineRun::launchRequest(const std::string& root) {
    return {.cwd = std::filesystem::path(root), .env = std::nullopt};
}

asio::awaitable<host::ProcessRunnerResult> RipgrepLineRun::run(asio::any_io_executor executor, std::filesystem::path rg,
                                                               std::vector<std::string> args, std::string root,
                                                               std::chrono::milliseconds timeout, LineHandler onLine,
                                                               char lineEnd) {
    auto state = std::make_shared<LineRunState>();
    state->onLine = std::move(onLine);
    state->lineEnd = lineEnd;
    auto launching = launchRipgrep(executor, rg, std::move(args), std::move(root));
    auto child = co_await std::move(launching);
    // Started before the run is awaited, so its end always finds the caller waiting.
    auto initiation = [state, child, timeout](auto handler) {
        auto pending = std::make_shared<std::optional<decltype(handler)>>(std::move(handler));
        host::StreamedChild::Handlers handlers;
        handlers.onStdout = [state](std::string_view chunk) { state->takeChunk(chunk); };
        handlers.onStderr = [state](std::string_view chunk) { state->stderr.append(chunk); };
        handlers.onEnd = [state, pending](const host::ProcessRunnerResult& end) {
            state->deadline->cancel();
            state->takeLastLine();
            host::ProcessRunnerResult result = end;
            result.stderr = std::move(state->stderr);
            result.timedOut = state->timedOut;
            asio::post(asio::append(std::move(**pending), std::move(result)));
        };
        armDeadline(state, child, timeout);
        child->watch(std::move(handlers));
    };
    host::ProcessRunnerResult result =
        co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(host::ProcessRunnerResult)>(
            std::move(initiation), asio::use_awaitable);
    co_return result;
}

}  // namespace tamzil::project
