// A sandbox service over the fake container tool, driven on a test loop, with its log captured.
#pragma once

#include "Platform/SystemLog/CapturingSystemLog.hpp"
#include "Tamzil_Host/BusDispatch/BrokerError.hpp"
#include "Tamzil_Host/HostServices/RemoteLogger.hpp"
#include "Tamzil_Host/Sandboxes/AppleContainersSandboxService.hpp"
#include "TamzilProto/MessageDecoding.hpp"
#include "tests/Tamzil_Host/Sandboxes/SandboxTestHome.hpp"
#include "tests/support/IoThread.hpp"

#include <gtest/gtest.h>

#include <mutex>

namespace tamzil::host::testing {

// An installer whose download succeeds or fails as the test says, counting its calls.
class ScriptedInstallerPackage final : public InstallerPackage {
public:
    explicit ScriptedInstallerPackage(bool succeeds) : succeeds_(succeeds) {}
    boost::asio::awaitable<bool> downloadAndOpen() override {
        ++calls;
        co_return succeeds_;
    }
    std::atomic<int> calls{0};

private:
    bool succeeds_;
};

class SandboxServiceFixture : public ::testing::Test {
protected:
    std::shared_ptr<platform::CapturingSystemLog> systemLog = std::make_shared<platform::CapturingSystemLog>();
    RemoteLogger logger{systemLog, "test"};
    SandboxTestHome home;
    tamzil::testing::IoThread io;
    std::shared_ptr<AppleContainersSandboxService> service;

    ~SandboxServiceFixture() override { io.settle(); }

    void makeService(bool withTool = true, std::shared_ptr<InstallerPackage> installer = std::make_shared<NoInstallerPackage>(),
                     std::chrono::milliseconds readyDeadline = std::chrono::seconds(60)) {
        auto settings = home.settings(&logger, withTool);
        settings.workerReadyDeadline = readyDeadline;
        service = AppleContainersSandboxService::make(io.executor(), std::move(settings), std::move(installer));
    }

    // The reply of one method call, decoded; fails the test with the error when it throws.
    template <class Reply, class Request>
    Reply call(const std::string& method, const Request& request, bool serviceLane = true,
               std::chrono::milliseconds deadline = std::chrono::seconds(60)) {
        const std::string bytes = io.run(service->handle(method, request.SerializeAsString(), serviceLane), deadline);
        return proto::decode<Reply>(bytes);
    }

    // "<CODE>: <message>" of the error a call ends with, or "ok".
    std::string failure(const std::string& method, const std::string& payload, bool serviceLane = true,
                        std::chrono::milliseconds deadline = std::chrono::seconds(60)) {
        try {
            io.run(service->handle(method, payload, serviceLane), deadline);
            return "ok";
        } catch (const BrokerError& error) {
            return std::string(bus::wireString(error.code())) + ": " + error.message();
        } catch (const std::exception& error) {
            return std::string("other: ") + error.what();
        }
    }
    template <class Request>
        requires requires(const Request& r) { r.SerializeAsString(); }
    std::string failure(const std::string& method, const Request& request, bool serviceLane = true,
                        std::chrono::milliseconds deadline = std::chrono::seconds(60)) {
        return failure(method, request.SerializeAsString(), serviceLane, deadline);
    }

    std::vector<std::string> logLines() const { return systemLog->lines(); }
};

}  // namespace tamzil::host::testing
