// An agent's fs.read and fs.previous on the service lane: served from its turn's folder and below it only, links followed.
#include "Tamzil_Host/Files/FileMirror.hpp"
#include "Tamzil_Host/Files/FileService.hpp"
#include "Tamzil_Host/Processes/DiskWorkRunner.hpp"
#include "TamzilBus/BusSubjects.hpp"
#include "TamzilProto/MessageDecoding.hpp"
#include "tests/Tamzil_Host/HostBus/HostBusTestSupport.hpp"

#include "tamzil/v1/fs/fs.pb.h"

#include <fstream>

namespace tamzil::host::testing {
namespace {



class HostBusAgentWorkspaceTest : public HostBusTest {
protected:
    std::shared_ptr<DiskWorkRunner> diskWork = std::make_shared<DiskWorkRunner>(DiskWorkRunner::Limits{2, 2, 4});
    std::shared_ptr<files::FileService> files = files::FileService::create(
        {std::make_shared<files::FileMirror>(folder.path() / "state" / "files.db"), diskWork, &logger,
         systemLog->makeHandle("app", "FileService"), folder.path().string(), std::chrono::milliseconds(1)});
    const std::filesystem::path turn = folder.path() / "t" / "turn-1";

    ~HostBusAgentWorkspaceTest() override { diskWork->stop(); }

    HostBusAgentWorkspaceTest() {
        const auto outside = folder.path() / "outside";
        for (const auto& place : {turn, turn / "sub", outside, folder.path() / "t" / "turn-10"}) {
            std::filesystem::create_directories(place);
            std::ofstream(place / "a.txt") << "from " << place.filename().string() << "\n";
        }
        std::filesystem::create_symlink(outside, turn / "escape");
        // Its target shares the turn folder's name as a prefix: compared by components, not by text.
        std::filesystem::create_symlink(folder.path() / "t" / "turn-10", turn / "sibling");
        liveTurns.record("turn-1", turn.string());
    }

    HostBus::Dependencies withFiles() {
        auto d = dependencies();
        d.families.addTable("fs", HostFamilyGuard::paired, files->methodTable());
        d.workspaceChecks = diskWork;
        return d;
    }

    // The agent's call of its turn: the file content read ("answered" for fs.previous), or the error on the wire.
    asio::awaitable<std::string> agentCall(std::string method, std::filesystem::path workspace) {
        const bus::BusOutgoingHeaders headers{
            {"X-From-Device", "svc-1"}, {"X-From-Client-Type", "service"}, {"X-Turn-Id", "turn-1"}};
        v1::fs::ReadRequest request;  // fs.previous's request has the same two fields
        request.mutable_workspace()->set_cwd(workspace.string());
        request.set_path("a.txt");
        std::string result;
        try {
            const bus::BusMessage reply = co_await phone->request(bus::BusSubjects::srpc("user-1", hostId, "fs." + method),
                                                                  request.SerializeAsString(), headers, answerLimit);
            if (method == "read") result = proto::decode<v1::fs::ReadResponse>(reply.payload).content();
            else result = "answered";  // a file the mirror has not seen has no versions to show
            if (method != "read") proto::decode<v1::fs::PreviousResponse>(reply.payload);
        } catch (const bus::BusError& error) {
            result = std::string(bus::wireString(error.code())) + ": " + error.detail();
        }
        co_return result;
    }
};

TEST_F(HostBusAgentWorkspaceTest, AnAgentsReadIsServedFromItsTurnAndBelowItOnlyWithLinksFollowed) {
    run([&]() -> asio::awaitable<void> {
        co_await bringUpSignedIn(withFiles());
        const std::string refused = "PERMISSION: workspace outside the turn's cwd";
        const struct {
            std::filesystem::path workspace;
            std::string expected;
        } cases[] = {
            {turn, "from turn-1\n"},
            {turn / "sub", "from sub\n"},
            {turn / "sub" / ".." / "sub", "from sub\n"},
            {turn / "escape", refused},
            {turn / "escape" / ".", refused},
            {folder.path() / "t" / "turn-10", refused},
            {turn / "sibling", refused},
        };
        for (const auto& c : cases) {
            EXPECT_EQ(co_await agentCall("read", c.workspace), c.expected) << c.workspace;
            const std::string previous = c.expected == refused ? refused : "answered";
            EXPECT_EQ(co_await agentCall("previous", c.workspace), previous) << c.workspace;
        }
        EXPECT_TRUE(identityLog.hasLine("blocked service fs.read: workspace outside the turn's cwd"));
        EXPECT_TRUE(identityLog.hasLine("blocked service fs.previous: workspace outside the turn's cwd"));
    });
}

}  // namespace
}  // namespace tamzil::host::testing
