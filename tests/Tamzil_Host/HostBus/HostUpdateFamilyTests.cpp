// The host_update family over an update service without a feed, and the handler-error mapping.
#include "Platform/SystemLog/CapturingSystemLog.hpp"
#include "Tamzil_Host/BusDispatch/BrokerError.hpp"
#include "Tamzil_Host/BusDispatch/RPCError.hpp"
#include "Tamzil_Host/HostBus/HostBus.hpp"
#include "Tamzil_Host/HostBus/HostServiceFamilies.hpp"
#include "Tamzil_Host/HostServices/PublicIPCache.hpp"
#include "Tamzil_Host/HostBus/HostUpdateFamily.hpp"
#include "Tamzil_Host/HostServices/SoftwareUpdateService.hpp"
#include "tamzil/v1/host_update/host_update.pb.h"
#include "tests/support/IoThread.hpp"
#include "tests/support/TemporaryDirectory.hpp"

#include <gtest/gtest.h>

namespace tamzil::host {
namespace {

TEST(HostUpdateFamilyTest, AnUnconfiguredHostAnswersDefaultsWhateverThePayload) {
    tamzil::testing::IoThread io;
    tamzil::testing::TemporaryDirectory folder;
    RemoteLogger logger(std::make_shared<platform::CapturingSystemLog>(), "test");
    const ApplicationInfo info;
    SoftwareUpdateService::Options options;
    options.downloads = folder.path();
    SoftwareUpdateService updates(info, io.executor(), logger, options);
    const auto table = makeHostUpdateMethodTable(updates);
    ASSERT_EQ(table->size(), 2u);

    for (const std::string& payload : {std::string(), std::string("\xff\x01garbage", 9)}) {
        const auto checked = io.run(table->at("check")(payload, {}, "user-1"));
        EXPECT_EQ(checked.payload, "");  // every field at its default
        EXPECT_TRUE(checked.headers.empty());
        const auto installed = io.run(table->at("install")(payload, {}, "user-1"));
        v1::host_update::InstallResponse response;
        ASSERT_TRUE(response.ParseFromString(installed.payload));
        EXPECT_FALSE(response.started());
        EXPECT_EQ(response.error(), "This Host build can't check for updates.");
    }
}

TEST(HostServiceFamiliesTest, EachServiceBecomesItsFamilyAndAbsentOnesStayUnregistered) {
    tamzil::testing::IoThread io;
    tamzil::testing::TemporaryDirectory folder;
    RemoteLogger logger(std::make_shared<platform::CapturingSystemLog>(), "test");
    const ApplicationInfo info;
    SoftwareUpdateService::Options options;
    options.downloads = folder.path();
    SoftwareUpdateService updates(info, io.executor(), logger, options);
    PublicIPCache publicAddress(io.executor(), "https://127.0.0.1:1/");

    const HostServiceFamilies wired({&updates, &publicAddress, nullptr, nullptr, nullptr});
    const auto& families = wired.families();
    const auto rows = families.tables();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].name, "host_update");
    EXPECT_EQ(rows[0].guard, HostFamilyGuard::signedUser);
    ASSERT_NE(families.system, nullptr);
    std::vector<std::string> methods;
    for (const auto& [name, entry] : *families.system) methods.push_back(name);
    const std::vector<std::string> expected = {"info", "kill_port", "list_ports", "ping", "stats_subscribe",
                                               "stats_unsubscribe", "status"};
    EXPECT_EQ(methods, expected);
    EXPECT_FALSE(families.pairing);
    EXPECT_FALSE(families.scheduleAuthorizations);
    EXPECT_EQ(families.ai, nullptr);
}

std::string mapped(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(HostBus::mapHandlerError(error));
    } catch (const bus::BusError& busError) {
        return "BusError " + std::string(bus::wireString(busError.code())) + " " + busError.detail();
    } catch (const std::exception& other) {
        return std::string("other ") + other.what();
    }
}

TEST(HostBusErrorMappingTest, BrokerErrorsBecomeBusErrorsAndOthersPassUnchanged) {
    using bus::BusErrorCode;
    EXPECT_EQ(mapped(std::make_exception_ptr(BrokerError::timeout())), "BusError TIMEOUT timed out");
    EXPECT_EQ(mapped(std::make_exception_ptr(BrokerError::cancelled())), "BusError CANCELLED cancelled");
    EXPECT_EQ(mapped(std::make_exception_ptr(BrokerError::application("gone", BusErrorCode::notFound))),
              "BusError NOT_FOUND gone");
    EXPECT_EQ(mapped(std::make_exception_ptr(bus::BusError::application("kept", BusErrorCode::conflict))),
              "BusError CONFLICT kept");
    EXPECT_EQ(mapped(std::make_exception_ptr(RPCError("driver failed"))), "other driver failed");
}

}  // namespace
}  // namespace tamzil::host
