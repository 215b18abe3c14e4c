// A stream subject past its bound is refused in every family that takes one, and the host's connection stays up.
#include "Tamzil_Host/BusDispatch/BrokerError.hpp"
#include "TamzilBus/BusSubjects.hpp"
#include "tests/Tamzil_Host/HostBus/HostBusTestSupport.hpp"

namespace tamzil::host::testing {
namespace {

// What each of these families does with a caller's stream subject: the shared check, then
// a stream frame on the subject as it stands.
asio::awaitable<bus::BusRpcReply> streamOnCallersSubject(std::shared_ptr<HostBus> hostBus, bus::BusRequestContext context,
                                                         std::string userId) {
    const std::string subject = context.streamSubject.value_or("");
    if (!bus::BusSubjects::isDeviceEventSubject(subject, userId))
        throw BrokerError::application("stream subject escapes the caller's device.event namespace",
                                       bus::BusErrorCode::invalidArgument);
    co_await hostBus->publishStream(userId, subject, "frame", {});
    co_return bus::BusRpcReply{"streamed", {}};
}

// The families' rows as the host registers them ("<family>.<method>" of a stream start).
std::vector<std::string> streamStarts() {
    return {"terminal.create", "ai.start", "xcode.start_build", "android.start_build", "simulator.mjpeg_start", "preview.pipe_open"};
}

class HostBusStreamSubjectLimitTest : public HostBusTest {
protected:
    BusMethodTable terminalTable;
    BusMethodTable aiTable;
    BusMethodTable xcodeTable;
    BusMethodTable androidTable;
    BusMethodTable simulatorTable;
    BusMethodTable previewTable;

    BusMethodEntry streamingEntry() {
        return [this](std::string, bus::BusRequestContext context, std::string userId) {
            return streamOnCallersSubject(hostBus, std::move(context), std::move(userId));
        };
    }

    HostBus::Dependencies withStreamingFamilies() {
        terminalTable["create"] = streamingEntry();
        aiTable["start"] = streamingEntry();
        xcodeTable["start_build"] = streamingEntry();
        androidTable["start_build"] = streamingEntry();
        simulatorTable["mjpeg_start"] = streamingEntry();
        previewTable["pipe_open"] = streamingEntry();
        auto d = dependencies();
        d.families.addTable("terminal", HostFamilyGuard::paired, terminalTable);
        d.families.addTable("simulator", HostFamilyGuard::pairedUser, simulatorTable);
        d.families.addTable("xcode", HostFamilyGuard::pairedUser, xcodeTable);
        d.families.addTable("android", HostFamilyGuard::pairedUser, androidTable);
        d.families.ai = &aiTable;
        d.families.preview = &previewTable;
        return d;
    }

    // The call's reply, or its error as "<code>: <message>".
    asio::awaitable<std::string> callWithStreamSubject(std::string method, std::string streamSubject) {
        bus::BusOutgoingHeaders headers;
        headers["X-Stream-Subject"] = std::move(streamSubject);
        std::string result;
        try {
            const auto reply = co_await phoneClient(true).call(hostId, std::move(method), "", std::move(headers), BusSeconds(30));
            result = reply.payload;
        } catch (const bus::BusError& error) {
            result = std::string(bus::wireString(error.code())) + ": " + error.detail();
        }
        co_return result;
    }
};

TEST_F(HostBusStreamSubjectLimitTest, EveryFamilyRefusesAStreamSubjectPastItsBoundAndTheConnectionStays) {
    run([&]() -> asio::awaitable<void> {
        co_await bringUpSignedIn(withStreamingFamilies());
        const auto connection = hostBus->connection();
        const std::string prefix = "device.event.user-1.phone-1.";
        auto frames = phone->subscribe(prefix + ">");
        co_await phone->flush();

        const std::string tooLong = prefix + std::string(5000, 's');
        const auto methods = streamStarts();
        for (const auto& method : methods) {
            const std::string outcome = co_await callWithStreamSubject(method, tooLong);
            EXPECT_EQ(outcome, "INVALID_ARGUMENT: X-Stream-Subject is longer than 1024 bytes") << method;
        }

        // The next call, with one of the longest stream subjects a caller may give, is served and streams.
        const std::string longest = prefix + std::string(bus::BusSubjects::maxCallerSubjectBytes - prefix.size(), 's');
        const std::string served = co_await callWithStreamSubject("terminal.create", longest);
        EXPECT_EQ(served, "streamed");
        const auto frame = co_await bus::testing::nextWithin(frames);
        EXPECT_EQ(frame.value().subject, longest);

        EXPECT_EQ(hostBus->connection(), connection);
        const auto diagnostics = co_await connection->diagnostics();
        EXPECT_EQ(diagnostics.generation, 1) << "the host's connection was made again";
        EXPECT_EQ(diagnostics.state.kind(), bus::BusConnectionState::Kind::connected);
    });
}

}  // namespace
}  // namespace tamzil::host::testing
