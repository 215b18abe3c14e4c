// The interface between the run engine and the one shared driver of each agent kind.
#pragma once

#include "Tamzil_Host/Agents/Model/AgentKindNames.hpp"
#include "Tamzil_Host/Agents/Model/AgentLaunchSpec.hpp"
#include "Tamzil_Host/Agents/Model/AgentTurnContext.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tamzil::agents {

// One spawned agent process of one turn (defined with the run engine).
class AgentRun;

// One driver object serves every turn of its kind, so it keys its per-run
// state by run or turn id and guards it with a lock of its own: the engine
// takes no lock around driver calls.
class AgentDriver {
public:
    virtual ~AgentDriver() = default;

    // Constant for a driver.
    virtual AgentKind kind() const = 0;
    // True: the start stays open until the driver calls resolveStart or
    // failStart on the engine (or the run ends); false: it completes at spawn.
    virtual bool awaitsSidecarAck() const = 0;
    virtual bool supportsSteer() const = 0;

    // On the engine's main executor, once per turn, before anything is spawned.
    // An error ends the start and reaches the engine's caller unchanged.
    virtual boost::asio::awaitable<AgentLaunchSpec> launchSpec(const AgentTurnContext& context) = 0;
    // On the main executor, right after the launch; writes the opening frames.
    // Never fails: a driver that cannot go on calls failStart or finish.
    virtual void start(const std::shared_ptr<AgentRun>& run, const AgentTurnContext& context) = 0;
    // Each complete, trimmed, non-empty line of standard output, in order, one
    // call at a time per run, off the main executor.
    virtual void handleStdoutLine(std::string_view line, const std::shared_ptr<AgentRun>& run) = 0;
    // Bytes written unchanged to standard input on a cancel (line break
    // included); nothing ends the run at once.
    virtual std::optional<std::string> cancelPayload(const std::shared_ptr<AgentRun>& run) = 0;
    // Asked only when supportsSteer is true; nothing makes the steer fail.
    virtual std::optional<std::string> steerPayload(const std::string& text, const std::shared_ptr<AgentRun>& run) {
        (void)text;
        (void)run;
        return std::nullopt;
    }
    // Once the process has ended, before the engine judges its end: then is
    // called once every line handed to handleStdoutLine has had its effect, so
    // an end never overtakes lines the driver still holds. By default at once.
    virtual void afterOutputHandled(const std::shared_ptr<AgentRun>& run, std::function<void()> then) {
        (void)run;
        then();
    }
    // Exactly once per run when it settles, after it left the running table and
    // before the sink's done; on the thread that settled it.
    virtual void runDidFinish(const std::shared_ptr<AgentRun>& run) = 0;
};

}  // namespace tamzil::agents
