// One streamed run of a build tool (xcodebuild, the Gradle wrapper): output into the build's log, cancellable, bounded.
#pragma once

#include "Tamzil_Host/AppBuilds/BuildLogStream.hpp"
#include "Tamzil_Host/AppBuilds/BuildRunRegistry.hpp"
#include "Tamzil_Host/Processes/StreamedChild.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tamzil::host {

struct BuildToolInvocation {
    std::filesystem::path program;
    std::vector<std::string> args;
    std::filesystem::path cwd;
    std::map<std::string, std::string> env;
    int phase = 0;
    // Logged before the error when the program cannot be started, e.g. "failed to launch xcodebuild: ".
    std::string launchFailurePrefix;
    std::chrono::milliseconds timeLimit = BuildRunRegistry<int>::toolTimeLimit;
};

class BuildToolRun {
public:
    // The name of the time limit's wait on the timer clock, for a test that holds it.
    static constexpr const char* timeLimitWaitName = "build tool time limit";

    // Runs the tool as the leader of its own process group, standard input on the null
    // device, both outputs appended to the log in read order. `started` receives the
    // child for cancellation. Past the time limit the group gets SIGTERM, then SIGKILL.
    // Returns the termination status (exit code, or the signal number), -1 when the
    // tool could not be started.
    static boost::asio::awaitable<int> run(boost::asio::any_io_executor executor, BuildToolInvocation invocation,
                                           std::shared_ptr<BuildLogStream> log,
                                           std::function<void(std::shared_ptr<StreamedChild>)> started);

    // The same for one build: the child is registered under the build's id, so cancel reaches it.
    template <class Registry>
    static boost::asio::awaitable<int> runForBuild(boost::asio::any_io_executor executor, BuildToolInvocation invocation,
                                                   std::shared_ptr<BuildLogStream> log, Registry& registry,
                                                   std::string buildId) {
        std::function<void(std::shared_ptr<StreamedChild>)> started =
            [registry = &registry, buildId = std::move(buildId)](std::shared_ptr<StreamedChild> child) {
                registry->registerProcess(buildId, std::move(child));
            };
        return run(std::move(executor), std::move(invocation), std::move(log), std::move(started));
    }
};

}  // namespace tamzil::host
