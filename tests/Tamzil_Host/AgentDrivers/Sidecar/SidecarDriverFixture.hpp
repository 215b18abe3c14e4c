// A run engine with a sidecar driver whose sidecar folder is seeded so the installer finds it ready.
#pragma once

#include "Tamzil_Host/AgentDrivers/Sidecar/SidecarDriver.hpp"
#include "Tamzil_Host/AgentDrivers/Sidecar/SidecarInstaller.hpp"
#include "Tamzil_Host/Agents/Runs/AgentRunEngine.hpp"
#include "tests/Tamzil_Host/AgentDrivers/AgentHomeFolder.hpp"
#include "tests/Tamzil_Host/AgentDrivers/Sidecar/SidecarTestSupport.hpp"
#include "tests/support/IoThread.hpp"

#include "Platform/SystemLog/CapturingSystemLog.hpp"

#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>

namespace tamzil::drivers::testing {

class SidecarDriverFixture : public ::testing::Test {
protected:
    SidecarDriverFixture();
    ~SidecarDriverFixture() override;

    // The sidecar folder holds the package's files and a link to the given
    // node_modules (an empty folder when none is given), so no npm runs.
    std::shared_ptr<SidecarDriver> makeDriver(SidecarKind sidecar, SidecarPackage package,
                                              const std::optional<std::filesystem::path>& nodeModules = std::nullopt);
    // A package of the stand-in sidecar of fake-sidecar.mjs.
    static SidecarPackage fakeSidecarPackage(SidecarKind sidecar);

    v1::agent::AgentTurnStart startWith(const std::string& prompt, const nlohmann::json& options = nlohmann::json::object()) const;
    std::future<void> begin(const std::shared_ptr<SidecarDriver>& driver, const std::string& turnId,
                            v1::agent::AgentTurnStart start, std::shared_ptr<SidecarRecordingSink> sink);
    // The start's error text, "" when it returned.
    static std::string startOutcome(std::future<void>& started, std::chrono::milliseconds deadline = std::chrono::seconds(30));
    // The metadata of the first "[agent] <message>" line, waiting for it; null when none came.
    nlohmann::json logged(const std::string& message, std::chrono::milliseconds deadline = std::chrono::seconds(30)) const;
    std::size_t loggedCount(const std::string& message) const;
    std::vector<std::string> startPhaseLines() const;

    tamzil::testing::AgentHomeFolder home;
    std::filesystem::path supportFolder = home.path() / ".local/share/tamzil-host";
    host::EnvironmentMap environment;
    bool localLogin = false;
    std::shared_ptr<platform::CapturingSystemLog> capture = std::make_shared<platform::CapturingSystemLog>();
    std::shared_ptr<host::RemoteLogger> logger = std::make_shared<host::RemoteLogger>(capture);
    agents::ApprovalRouter approvals{*logger};
    agents::UserInputRouter userInputs;
    boost::asio::thread_pool blocking{1};
    tamzil::testing::IoThread io;
    boost::asio::strand<boost::asio::any_io_executor> main = boost::asio::make_strand(io.executor());
    std::shared_ptr<agents::AgentRunEngine> engine;
    std::chrono::milliseconds approvalAckTimeout{5'000};
    // The drivers' MCP servers; canned ones naming "Bearer device-token" when empty.
    decltype(SidecarDriver::Dependencies::mcpServerConfigs) mcpServerConfigs;
};

}  // namespace tamzil::drivers::testing
