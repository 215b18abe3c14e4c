// Terminals belong to their user: real shells opened over the bus end when another user signs in, not when the same one returns.
#include "Tamzil_Host/Terminals/TerminalManager.hpp"
#include "TamzilBus/BusSubjects.hpp"
#include "TamzilProto/MessageDecoding.hpp"
#include "tests/Tamzil_Host/HostBus/HostBusTestSupport.hpp"

#include <filesystem>

namespace tamzil::host::testing {
namespace {

class HostBusUserTerminalsTest : public HostBusTest {
protected:
    tamzil::testing::TemporaryDirectory home;
    tamzil::testing::TemporaryDirectory workspaceFolder;
    BusMethodTable terminalTable;
    std::shared_ptr<TerminalSessionRegistry> registry;
    std::shared_ptr<TerminalManager> manager;

    HostBusUserTerminalsTest() {
        ::setenv("HOME", home.path().c_str(), 1);
        ::setenv("SHELL", "/bin/bash", 1);
    }
    // A body that failed half-way may leave shells: end them while the loop and the sleep assertion exist.
    ~HostBusUserTerminalsTest() override {
        if (!registry) return;
        registry->closeAll();
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (terminalHolds() > 0 && std::chrono::steady_clock::now() < until) {
            io.restart();
            io.run_for(20ms);
        }
    }

    // The host bus serving the real terminal family, whose sessions send through it.
    void makeHostBusWithTerminals() {
        auto d = dependencies();
        d.families.addTable("terminal", HostFamilyGuard::paired, terminalTable);
        d.hooks.closeOtherUsersTerminals = [this](const std::string& userId) {
            return registry->closeOtherUsersSessions(userId);
        };
        makeHostBus(std::move(d));
        TerminalListAudience audience;
        audience.signedInUserId = [this] { return hostBus->activeUserId(); };
        registry = TerminalSessionRegistry::make(
            {io.get_executor(), hostBus, sleepAssertion, logger, audience, ShellStartupFiles(home.path()), {}});
        manager = std::make_shared<TerminalManager>(registry, logger);
        terminalTable = manager->methodTable();
    }

    // user-1 signed in, the host serving terminals on the bus, and user-1's phone connected.
    asio::awaitable<void> serveTerminalsToThePhone() {
        signedIn.set("user-1");
        makeHostBusWithTerminals();
        hostBus->startSupervisor();
        co_await waitForLine("bus up — rpc server registered", "rpc.user-1.mac-1");
        // The requests subscription is live once the connection is.
        co_await waitUntilHostConnected();
        co_await connectPhone();
    }

    v1::terminal::CreateRequest createRequest() const {
        v1::terminal::CreateRequest request;
        request.mutable_workspace()->set_cwd(std::filesystem::canonical(workspaceFolder.path()).string());
        return request;
    }

    std::size_t terminalHolds() const {
        const auto holds = sleepAssertion.holds();
        return static_cast<std::size_t>(std::count_if(holds.begin(), holds.end(), [](const SleepAssertion::Hold& hold) {
            return hold.reason == TerminalSessionRegistry::sleepReason;
        }));
    }

    asio::awaitable<std::string> createOverTheBus(std::string streamSubject) {
        bus::BusOutgoingHeaders headers;
        headers["X-Stream-Subject"] = std::move(streamSubject);
        const auto reply = co_await phoneClient(true).call(hostId, "terminal.create", createRequest().SerializeAsString(),
                                                            std::move(headers), answerLimit);
        co_return proto::decode<v1::terminal::CreateResponse>(reply.payload).session_id();
    }

    // "<code>: <detail>" of a create with that stream subject, or "ok".
    asio::awaitable<std::string> createOutcome(std::string streamSubject) {
        std::string result = "ok";
        try {
            co_await createOverTheBus(std::move(streamSubject));
        } catch (const bus::BusError& error) {
            result = std::string(bus::wireString(error.code())) + ": " + error.detail();
        }
        co_return result;
    }

    // The index of the first line from `from` on with both fragments; the line count when none has them.
    std::size_t lineIndex(const std::string& fragment, const std::string& second, std::size_t from) const {
        const auto all = lines();
        for (std::size_t i = from; i < all.size(); ++i)
            if (all[i].find(fragment) != std::string::npos && all[i].find(second) != std::string::npos) return i;
        return all.size();
    }

    // Skips the output chunks; the exit report is the frame with "X-Exit-Code".
    static asio::awaitable<bus::BusMessage> exitReport(bus::BusStream<bus::BusMessage>& stream) {
        for (;;) {
            auto message = co_await bus::testing::nextWithin(stream);
            if (!message) throw std::runtime_error("terminal stream ended");
            if (message->header("X-Exit-Code")) co_return std::move(*message);
        }
    }
};

TEST_F(HostBusUserTerminalsTest, AnotherUsersSignInEndsThePreviousUsersTerminals) {
    run([&]() -> asio::awaitable<void> {
        co_await serveTerminalsToThePhone();
        const auto subject = bus::BusSubjects::deviceEvent("user-1", phoneId, "terminal");
        auto stream = phone->subscribe(subject);
        co_await phone->flush();
        const auto first = co_await createOverTheBus(subject);
        EXPECT_EQ(terminalHolds(), 1u);

        // The same user signing out and in again keeps the shell.
        auto from = lineCount();
        signedIn.set(std::nullopt);
        co_await waitForLine("bus down", R"("reason":"signed out")", from);
        signedIn.set("user-1");
        co_await waitForLine("bus up — rpc server registered", "rpc.user-1.mac-1", from);
        EXPECT_TRUE(registry->snapshot(first));

        // Another user: the shell ends before that user's session serves, and the report
        // still reaches the first user's phone over the first user's session.
        from = lineCount();
        signedIn.set("user-2");
        co_await waitForLine("bus up — rpc server registered", "rpc.user-2.mac-1", from);
        EXPECT_TRUE(registry->list(std::nullopt).empty());
        EXPECT_EQ(terminalHolds(), 0u);
        const auto report = co_await exitReport(stream);
        EXPECT_TRUE(report.header("X-Offset"));
        EXPECT_LT(lineIndex("terminal exit published on stream", "", from), lineIndex("bus down", "user changed", from));

        // A shell of the second user is ended when the first signs in after a sign-out.
        const auto second = manager->createSession(createRequest(), "", std::nullopt).session_id();
        EXPECT_TRUE(registry->snapshot(second));
        from = lineCount();
        signedIn.set(std::nullopt);
        co_await waitForLine("bus down", R"("reason":"signed out")", from);
        signedIn.set("user-1");
        co_await waitForLine("bus up — rpc server registered", "rpc.user-1.mac-1", from);
        EXPECT_TRUE(registry->list(std::nullopt).empty());
        EXPECT_EQ(terminalHolds(), 0u);
    });
}

// A stream subject that nats-server would not read as one subject would take the host off the bus.
TEST_F(HostBusUserTerminalsTest, AStreamSubjectThatIsNoPlainSubjectIsRefusedAndTheHostStaysOnTheBus) {
    run([&]() -> asio::awaitable<void> {
        co_await serveTerminalsToThePhone();
        const auto plain = bus::BusSubjects::deviceEvent("user-1", phoneId, "terminal");
        std::vector<std::string> refused;
        refused.push_back(plain + " a b");
        refused.push_back(plain + "\ta\tb");
        refused.push_back(plain + "..a");
        refused.push_back(plain + ".");
        refused.push_back(plain + "\x01");
        for (auto& subject : refused) {
            const auto outcome = co_await createOutcome(subject);
            EXPECT_EQ(outcome, "INVALID_ARGUMENT: stream subject escapes the caller's device.event namespace") << subject;
        }
        EXPECT_TRUE(registry->list(std::nullopt).empty());

        auto stream = phone->subscribe(plain);
        co_await phone->flush();
        co_await createOverTheBus(plain);
        const auto output = co_await bus::testing::nextWithin(stream);
        EXPECT_TRUE(output);
        for (const auto& line : lines()) EXPECT_EQ(line.find("bus disconnected"), std::string::npos) << line;
    });
}

}  // namespace
}  // namespace tamzil::host::testing
