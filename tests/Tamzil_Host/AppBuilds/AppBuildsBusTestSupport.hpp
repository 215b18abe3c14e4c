// What the xcode and android bus suites share: a host bus with the family's table, the phone's
// subscriptions to its stream subject, its build index items and notification requests, and calls.
#pragma once

#include "Platform/Files/CommitGate.hpp"
#include "Platform/SystemFacts/TimerClock.hpp"
#include "Tamzil_Host/App/LateBusPublishing.hpp"
#include "Tamzil_Host/AppBuilds/BuildRecordScan.hpp"
#include "Tamzil_Host/Identity/InstallArtifactToken.hpp"
#include "TamzilBus/BusSubjects.hpp"
#include "TamzilProto/MessageDecoding.hpp"
#include "tests/Tamzil_Host/HostBus/HostBusTestSupport.hpp"
#include "Tamzil_Host/BusDispatch/WorkspaceCwd.hpp"
#include "Tamzil_Host/Processes/DiskWorkRunner.hpp"
#include "tests/Tamzil_Host/AppBuilds/DiskCheckedExecutor.hpp"
#include "tests/support/FuseMirror.hpp"

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>

namespace tamzil::host::testing {

class AppBuildsBusTest : public HostBusTest {
protected:
    std::string family;
    // The runner of the services under test, so a case can see its written-off steps.
    std::shared_ptr<DiskWorkRunner> diskWork = std::make_shared<DiskWorkRunner>(DiskWorkRunner::Limits{});
    std::string streamSubject;
    std::filesystem::path support = folder.path() / "support";
    identity::InstallArtifactToken tokens;
    std::shared_ptr<app::LateBusPublishing> late = std::make_shared<app::LateBusPublishing>();
    std::optional<bus::BusStream<bus::BusMessage>> streamEvents;
    std::optional<bus::BusStream<bus::BusMessage>> indexItems;
    std::optional<bus::BusStream<bus::BusMessage>> notifications;

    // Where the services under test run: the loop, marked while they work, so that a disk call on
    // their strand fails the case.
    asio::any_io_executor serviceExecutor() { return DiskCheckedExecutor::over(io); }

    explicit AppBuildsBusTest(std::string familyName)
        : family(std::move(familyName)), streamSubject("device.event.user-1.phone-1." + family + ".build") {}

    asio::awaitable<void> bringUpWith(const BusMethodTable& table) {
        auto d = dependencies();
        d.families.addTable(family, HostFamilyGuard::pairedUser, table);
        co_await bringUpSignedIn(std::move(d));
        late->setTarget(hostBus);
        const std::string streamConfig = R"({"name":"DEVICE_QUEUE","subjects":["device.queue.>"],"storage":"memory"})";
        co_await phone->request("$JS.API.STREAM.CREATE.DEVICE_QUEUE", streamConfig, std::nullopt, BusSeconds(5));
        streamEvents.emplace(phone->subscribe(streamSubject));
        indexItems.emplace(phone->subscribe(bus::BusSubjects::deviceQueue("user-1", phoneId, family + ".build_index")));
        notifications.emplace(phone->subscribe("notify.request.user-1"));
        co_await phone->flush();
    }

    asio::awaitable<std::string> call(std::string method, std::string payload, bool withStream = true) {
        bus::BusOutgoingHeaders headers;
        if (withStream) headers["X-Stream-Subject"] = streamSubject;
        const bus::BusMessage reply = co_await phoneClient(true).call(hostId, family + "." + method, std::move(payload),
                                                                      std::move(headers), BusSeconds(10));
        co_return reply.payload;
    }

    // The reply's error as "<code>: <message>", or "ok".
    asio::awaitable<std::string> outcome(std::string method, std::string payload) {
        std::string result = "ok";
        try {
            co_await call(std::move(method), std::move(payload));
        } catch (const bus::BusError& error) {
            result = std::string(bus::wireString(error.code())) + ": " + error.detail();
        }
        co_return result;
    }

    // The same outcome, kept where the test looks for it, for a call spawned beside the test's own
    // whose answer comes once the test steps a held clock past a 10 s bound: its own limit is longer.
    asio::awaitable<void> outcomeInto(std::string method, std::string payload, std::optional<std::string>* into) {
        std::string result = "ok";
        try {
            bus::BusOutgoingHeaders headers{{"X-Stream-Subject", streamSubject}};
            co_await phoneClient(true).call(hostId, family + "." + method, std::move(payload), std::move(headers),
                                            BusSeconds(60));
        } catch (const bus::BusError& error) {
            result = std::string(bus::wireString(error.code())) + ": " + error.detail();
        }
        *into = std::move(result);
    }

    static asio::awaitable<bus::BusMessage> next(bus::BusStream<bus::BusMessage>& stream) {
        auto message = co_await bus::testing::nextWithin(stream);
        if (!message) throw std::runtime_error("no message in time");
        co_return std::move(*message);
    }

    // Gone once it has no process entry, or only a zombie's.
    static bool processGone(int pid) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const auto close = text.rfind(')');
        return close == std::string::npos || text.compare(close, 3, ") Z") == 0;
    }

    asio::awaitable<void> waitUntil(std::function<bool()> condition) {
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > until) throw std::runtime_error("condition not met in time");
            co_await bus::testing::sleepFor(20ms);
        }
    }

    // Once `count` waits named `name` have begun on the held clock, steps it past the last of them.
    // Looks without blocking the loop, which the waits themselves may need.
    // Once a hung disk is let go, its written-off steps still finish in the kernel; a next call on
    // that disk is refused at once until they have.
    asio::awaitable<void> untilNoStepIsWrittenOffOn(const std::filesystem::path& disk) {
        co_await waitUntil([this, disk] { return diskWork->writtenOffOn(disk.string()) == 0; });
    }

    // Calls whose look-up of a stored build hangs on the state folder, each answered at its step's
    // bound with the folder it waits on, while a start's refusal is answered meanwhile.
    struct HungStateFolderCalls {
        std::vector<std::pair<std::string, std::string>> calls;  // method, payload
        std::string refusedStart;
        std::string refusal;
        // The waits on the runner's bound begun by then: the look-up's, then the start's.
        std::size_t boundsBegun;
        std::string waitsOn;
    };
    asio::awaitable<void> eachIsAnsweredWithItsPathMeanwhile(tamzil::testing::FuseMirror& disk, const HungStateFolderCalls& c) {
        for (const auto& [method, payload] : c.calls) {
            platform::TimerClock::Hold hold;
            disk.hang("*", "/support");
            std::optional<std::string> answered;
            asio::co_spawn(io, outcomeInto(method, payload, &answered), asio::detached);
            co_await waitUntil([&] { return disk.blocked() > 0; });
            EXPECT_EQ(co_await outcome("start_build", c.refusedStart), c.refusal) << method;
            EXPECT_FALSE(answered) << method << " answered before its bound";
            co_await expireWhenBegun(hold, DiskWorkRunner::boundWaitName, c.boundsBegun);
            co_await waitUntil([&] { return answered.has_value(); });
            disk.release();
            co_await untilNoStepIsWrittenOffOn(disk.root());
            EXPECT_EQ(*answered, "UNAVAILABLE: " + DiskWorkRunner::unansweredText(c.waitsOn, buildRecordsBound)) << method;
        }
    }

    // Where a build's end hangs on the state folder, below its key folder.
    struct HungBuildEnd {
        const char* hung;
        // Below the key folder, before the build's id: the record's fsync in its staging
        // folder, the look at the promotion's destination, or the promotion's rename itself.
        std::string below;
        // The record's write itself was written off: it never lands, the first record stays.
        bool recordAbandoned;
        // The operations hang on that path alone, not below it (the rename of the staging
        // folder, not the record's own rename inside it).
        bool pathAlone = false;
        // The step was answered while its rename was in the kernel: the answer says the change
        // may still land, and once the disk answers the folder stands promoted.
        bool landsLater = false;
    };
    static const std::vector<HungBuildEnd>& hungBuildEnds() {
        static const std::vector<HungBuildEnd> ends = {
            {"fsync", "/.staging/", true}, {"getattr", "/", false}, {"rename", "/.staging/", false, true, true}};
        return ends;
    }
    // What the hung end's answer adds to the runner's own at its bound.
    static std::string underWayText(const HungBuildEnd& end) {
        return end.landsLater ? platform::CommitGate::mayStillLandText : "";
    }

    // A build waiting at its tool's gate goes on while `operations` hang at `pathInMount`, with
    // the clock held: a start's refusal is answered meanwhile, the hung step's bound passes, and
    // once `checkEnd` has seen the build's end the disk answers again and its written-off steps end.
    // Only signs are waited for: the hung operation, then the clock stepped from now past a bound,
    // which the hung step's (watched before its thread began, renewed at the latest before it hung)
    // cannot outlast, however late the runner noted its wait.
    asio::awaitable<void> endHungBuild(tamzil::testing::FuseMirror& disk, std::string operations, std::string pathInMount,
                                       bool pathAlone, std::function<void()> openGate, std::string refusedStart,
                                       std::string refusal, std::function<asio::awaitable<void>()> checkEnd) {
        platform::TimerClock::Hold hold;
        if (pathAlone) disk.hangAt(operations, pathInMount);
        else disk.hang(operations, pathInMount);
        openGate();
        co_await waitUntil([&] { return disk.blocked() > 0; });
        EXPECT_EQ(co_await outcome("start_build", refusedStart), refusal) << operations;
        hold.advance(buildRecordsBound + 1s);
        co_await checkEnd();
        disk.release();
        co_await untilNoStepIsWrittenOffOn(disk.root());
    }

    asio::awaitable<void> expireWhenBegun(platform::TimerClock::Hold& hold, const char* name, std::size_t count = 1) {
        co_await waitUntil([&hold, name, count] { return hold.awaitWaits(name, count, 0s); });
        if (!hold.awaitAndExpire(name, count, 0s)) throw std::runtime_error(std::string("no wait named ") + name);
    }
};

}  // namespace tamzil::host::testing
