// What an Xcode build tells the phones: log and status events, build index items, the finished-build notification.
#pragma once

#include "Tamzil_Host/AppBuilds/BuildLogStream.hpp"
#include "Tamzil_Host/AppBuilds/BuildLogStreamSet.hpp"
#include "Tamzil_Host/AppBuilds/XcodeBuildRun.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

namespace tamzil::host {

class RemoteLogger;

class XcodeBuildEvents {
public:
    static constexpr const char* headerName = "X-Xcode-Event";
    static constexpr const char* indexItem = "xcode.build_index";

    XcodeBuildEvents(BuildEventTarget target, RemoteLogger* logger, std::string hostDeviceId);

    // The build's log stream, numbering tool output from 1.
    std::shared_ptr<BuildLogStream> logStream(const XcodeBuildRun& run) const;
    // The log streams made here that stream to the device stop; their builds go on.
    std::size_t stopStreamsTo(const std::string& userId, const std::string& deviceId) const {
        return streams_->stopStreamsTo(userId, deviceId);
    }
    static std::string statusEventPayload(const v1::xcode::Build& build);

    // Publishes for the user who owns the record's change; nothing without a device.
    boost::asio::awaitable<void> publishBuildIndexEvent(std::string userId, v1::xcode::Build build,
                                                        v1::xcode::BuildIndexEvent::Change change,
                                                        std::optional<std::string> device) const;
    boost::asio::awaitable<void> notifyBuildFinished(v1::xcode::Build build, XcodeBuildRun run) const;
    std::optional<std::string> buildDeepLink(const XcodeBuildRun& run) const;

    static std::string notificationSubject(const std::string& userId);

private:
    std::optional<std::string> notificationPayload(const v1::xcode::Build& build, const XcodeBuildRun& run) const;
    void logNotification(const v1::xcode::Build& build, const XcodeBuildRun& run) const;

    BuildEventTarget target_;
    std::shared_ptr<BuildLogStreamSet> streams_ = std::make_shared<BuildLogStreamSet>();
    RemoteLogger* logger_;
    std::string hostDeviceId_;
};

}  // namespace tamzil::host
