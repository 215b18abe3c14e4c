// BuildToolRun: a StreamedChild in its own process group whose chunks go straight into the build's log.
#include "Tamzil_Host/AppBuilds/BuildToolRun.hpp"

#include "Platform/SystemFacts/TimerClock.hpp"
#include "Tamzil_Host/AppBuilds/BuildRunRegistry.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstring>
#include <optional>
#include <system_error>

namespace tamzil::host {

namespace asio = boost::asio;

namespace {

struct BuildToolWatch {
    std::shared_ptr<StreamedChild> child;
    std::shared_ptr<BuildLogStream> log;
    int phase = 0;
    std::chrono::milliseconds timeLimit{};
};

void armBuildToolLimit(const std::shared_ptr<platform::Timer>& limit, const std::shared_ptr<StreamedChild>& child) {
    limit->async_wait([weakChild = std::weak_ptr(child)](const boost::system::error_code& error) {
        const auto child = weakChild.lock();
        if (!error && child && child->isAlive()) child->terminate(BuildRunRegistry<int>::killGrace);
    });
}

}  // namespace

asio::awaitable<int> BuildToolRun::run(asio::any_io_executor executor, BuildToolInvocation invocation,
                                       std::shared_ptr<BuildLogStream> log,
                                       std::function<void(std::shared_ptr<StreamedChild>)> started) {
    std::shared_ptr<StreamedChild> child;
    std::optional<std::error_code> failure;
    try {
        ChildLaunch::Request request{.cwd = invocation.cwd, .env = invocation.env, .withInput = false, .newProcessGroup = true};
        auto launching = StreamedChild::launchAwaited(executor, invocation.program, invocation.args, std::move(request));
        child = co_await std::move(launching);
    } catch (const std::system_error& error) {
        failure = error.code();
    }
    if (failure) {
        log->append(invocation.launchFailurePrefix + failure->message() + "\n", invocation.phase);
        co_return -1;
    }
    if (started) started(child);
    BuildToolWatch watch{child, log, invocation.phase, invocation.timeLimit};
    auto initiation = [watch](auto handler) {
        auto pending = std::make_shared<std::optional<decltype(handler)>>(std::move(handler));
        auto limit = std::make_shared<platform::Timer>(watch.child->executor(), BuildToolRun::timeLimitWaitName, watch.timeLimit);
        StreamedChild::Handlers handlers;
        handlers.onStdout = [log = watch.log, phase = watch.phase](std::string_view chunk) { log->append(chunk, phase); };
        handlers.onStderr = handlers.onStdout;
        handlers.onEnd = [pending, limit](const ProcessRunnerResult& end) {
            limit->cancel();
            asio::post(asio::append(std::move(**pending), end.terminationStatus()));
        };
        armBuildToolLimit(limit, watch.child);
        watch.child->watch(std::move(handlers));
    };
    const int status = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(int)>(std::move(initiation),
                                                                                              asio::use_awaitable);
    co_return status;
}

}  // namespace tamzil::host
