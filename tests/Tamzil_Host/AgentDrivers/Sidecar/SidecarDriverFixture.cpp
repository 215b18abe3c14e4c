// SidecarDriverFixture: the engine, the driver and the seeded sidecar folder of the sidecar driver tests.
#include "tests/Tamzil_Host/AgentDrivers/Sidecar/SidecarDriverFixture.hpp"

#include "Platform/SystemFacts/TimerClock.hpp"
#include "Platform/SystemLog/JournaldSystemLog.hpp"
#include "Tamzil_Host/Agents/Model/AgentStartPhaseLog.hpp"
#include "Tamzil_Host/HostServices/RemoteLogger.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

namespace tamzil::drivers::testing {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

asio::awaitable<std::vector<agents::FetchedAttachment>> sidecarCannedAttachments(nlohmann::json descriptions) {
    std::vector<agents::FetchedAttachment> fetched;
    if (!descriptions.empty()) {
        fetched.push_back({"image/png", "a.png", "QQ==", "https://files.example/a.png"});
        fetched.push_back({"application/pdf", "b.pdf", "Qg==", std::nullopt});
    }
    co_return fetched;
}

std::optional<SidecarDriver::McpServers> sidecarCannedMcpServers(const SidecarDriver::McpReferences& references,
                                                                  const std::string& workspace) {
    if (references.empty()) return std::nullopt;
    nlohmann::json servers = nlohmann::json::object();
    for (const auto& reference : references)
        servers[reference.id()] = {{"type", "http"},
                                   {"url", "https://mcp.example/" + reference.id()},
                                   {"headers", {{"Authorization", "Bearer device-token"}, {"X-Tamzil-Workspace", workspace}}}};
    return SidecarDriver::McpServers{std::move(servers), std::nullopt};
}

}  // namespace

SidecarDriverFixture::SidecarDriverFixture() {
    environment = home.childEnvironment();
    agents::AgentRunServices services;
    services.mainExecutor = main;
    services.processExecutor = io.executor();
    services.fetchAttachments = [](nlohmann::json descriptions, std::string) { return sidecarCannedAttachments(std::move(descriptions)); };
    services.approvalRouter = &approvals;
    services.userInputRouter = &userInputs;
    services.logger = logger;
    engine = agents::AgentRunEngine::make(std::move(services));
    agents::useAgentStartPhaseLog(capture->makeHandle("test", "AgentStart"));
}

SidecarDriverFixture::~SidecarDriverFixture() {
    {
        // A turn's sidecar ends with its turn: the engine's own clean-up after a settled turn
        // stands still meanwhile. A turn ended here goes on to its SIGKILL when its group
        // ignores SIGTERM.
        platform::TimerClock::Hold hold;
        engine->cancelAll();
        std::size_t killsStepped = 0;
        EXPECT_TRUE(sidecarEventually([&] {
            if (host::ProcessTree::descendants(::getpid()).empty()) return true;
            if (hold.awaitWaits("kill grace", killsStepped + 1, std::chrono::steady_clock::duration::zero()))
                hold.awaitAndExpire("kill grace", ++killsStepped);
            return false;
        }));
    }
    io.settle();
    blocking.join();
    agents::useAgentStartPhaseLog(
        platform::JournaldSystemLog().makeHandle(std::string(host::RemoteLogger::fallbackSubsystem), "AgentStart"));
}

SidecarPackage SidecarDriverFixture::fakeSidecarPackage(SidecarKind sidecar) {
    SidecarPackage package = sidecar == SidecarKind::claude ? SidecarPackage::claude() : SidecarPackage::copilot();
    package.programText = sidecarFileText(TAMZIL_FAKE_SIDECAR);
    package.packageText = "{}";
    package.lockText = "{}";
    return package;
}

std::shared_ptr<SidecarDriver> SidecarDriverFixture::makeDriver(SidecarKind sidecar, SidecarPackage package,
                                                                const std::optional<fs::path>& nodeModules) {
    const fs::path folder = supportFolder / package.folderName;
    fs::create_directories(folder);
    std::ofstream(folder / SidecarInstaller::packageFileName, std::ios::binary) << package.packageText;
    std::ofstream(folder / SidecarInstaller::lockFileName, std::ios::binary) << package.lockText;
    fs::remove_all(folder / "node_modules");
    if (nodeModules)
        fs::create_directory_symlink(*nodeModules, folder / "node_modules");
    else
        fs::create_directories(folder / "node_modules");

    SidecarInstaller::Settings installer;
    installer.package = std::move(package);
    installer.blocking = blocking.get_executor();
    installer.supportFolder = [folder = supportFolder] { return folder; };
    installer.environment = [this] { return environment; };
    installer.log = capture->makeHandle("test", "installer");

    SidecarDriver::Dependencies dependencies;
    dependencies.sidecar = sidecar;
    dependencies.installer = SidecarInstaller::make(std::move(installer));
    dependencies.blocking = blocking.get_executor();
    dependencies.hasLocalCredential = [this](std::string_view agent) { return agent == "copilot" && localLogin; };
    dependencies.mcpServerConfigs = mcpServerConfigs ? mcpServerConfigs : sidecarCannedMcpServers;
    dependencies.environment = [this] { return environment; };
    dependencies.logger = logger;
    dependencies.approvalAckTimeout = approvalAckTimeout;
    return SidecarDriver::make(std::move(dependencies));
}

v1::agent::AgentTurnStart SidecarDriverFixture::startWith(const std::string& prompt, const nlohmann::json& options) const {
    v1::agent::AgentTurnStart start;
    start.mutable_workspace()->set_cwd(home.path().string());
    start.set_prompt(prompt);
    start.set_provider_options_json(options.dump());
    return start;
}

std::future<void> SidecarDriverFixture::begin(const std::shared_ptr<SidecarDriver>& driver, const std::string& turnId,
                                              v1::agent::AgentTurnStart start, std::shared_ptr<SidecarRecordingSink> sink) {
    return asio::co_spawn(main, engine->start(turnId, std::move(start), std::move(sink), driver), asio::use_future);
}

std::string SidecarDriverFixture::startOutcome(std::future<void>& started, std::chrono::milliseconds deadline) {
    if (started.wait_for(deadline) != std::future_status::ready) return "start still open";
    try {
        started.get();
        return "";
    } catch (const std::exception& error) {
        return error.what();
    }
}

nlohmann::json SidecarDriverFixture::logged(const std::string& message, std::chrono::milliseconds deadline) const {
    const std::string prefix = "[agent] " + message;
    nlohmann::json metadata;
    sidecarEventually(
        [&] {
            for (const auto& line : capture->lines()) {
                if (line.rfind(prefix, 0) != 0) continue;
                if (line.size() == prefix.size()) {
                    metadata = nlohmann::json::object();
                    return true;
                }
                if (line[prefix.size()] != ' ') continue;
                metadata = nlohmann::json::parse(line.substr(prefix.size() + 1), nullptr, false);
                return true;
            }
            return false;
        },
        deadline);
    return metadata;
}

std::size_t SidecarDriverFixture::loggedCount(const std::string& message) const {
    const std::string prefix = "[agent] " + message + " ";
    std::size_t count = 0;
    for (const auto& line : capture->lines())
        if (line.rfind(prefix, 0) == 0) ++count;
    return count;
}

std::vector<std::string> SidecarDriverFixture::startPhaseLines() const { return capture->lines("AgentStart"); }

}  // namespace tamzil::drivers::testing
