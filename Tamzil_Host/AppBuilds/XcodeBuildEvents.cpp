// XcodeBuildEvents: binary events for the stream and the device queue, compact JSON for the notification request.
#include "Tamzil_Host/AppBuilds/XcodeBuildEvents.hpp"

#include "Platform/Text/UnicodeText.hpp"
#include "Tamzil_Host/AppBuilds/BuildEventMessages.hpp"
#include "Tamzil_Host/AppBuilds/BuildIndexPublishing.hpp"
#include "Tamzil_Host/AppBuilds/BuildLinkText.hpp"
#include "Tamzil_Host/AppBuilds/BuildWorkspaceKey.hpp"
#include "Tamzil_Host/HostServices/RemoteLogger.hpp"
#include "TamzilBus/BusSubjects.hpp"

#include <nlohmann/json.hpp>

namespace tamzil::host {

namespace {



}  // namespace

XcodeBuildEvents::XcodeBuildEvents(BuildEventTarget target, RemoteLogger* logger, std::string hostDeviceId)
    : target_(std::move(target)), logger_(logger), hostDeviceId_(std::move(hostDeviceId)) {}

std::shared_ptr<BuildLogStream> XcodeBuildEvents::logStream(const XcodeBuildRun& run) const {
    BuildEventTarget target = target_;
    target.userId = run.userId;
    auto stream = BuildLogStream::make(std::move(target), run.buildId, run.streamSubject, headerName,
                                       buildLogEventBytes<v1::xcode::BuildLogEvent>);
    streams_->add(stream);
    return stream;
}

std::string XcodeBuildEvents::statusEventPayload(const v1::xcode::Build& build) {
    return buildStatusEventBytes<v1::xcode::BuildStatusEvent>(build);
}

boost::asio::awaitable<void> XcodeBuildEvents::publishBuildIndexEvent(std::string userId, v1::xcode::Build build,
                                                                      v1::xcode::BuildIndexEvent::Change change,
                                                                      std::optional<std::string> device) const {
    BuildEventTarget target = target_;
    target.userId = std::move(userId);
    std::string item = indexItem;
    std::string buildId = build.build_id();
    std::string payload = buildIndexEventBytes<v1::xcode::BuildIndexEvent>(std::move(build), change);
    co_await publishBuildIndexItem(std::move(target), std::move(device), std::move(item), std::move(buildId), std::move(payload));
}

std::string XcodeBuildEvents::notificationSubject(const std::string& userId) {
    return "notify.request." + bus::BusSubjects::token(userId);
}

std::optional<std::string> XcodeBuildEvents::notificationPayload(const v1::xcode::Build& build, const XcodeBuildRun& run) const {
    const bool succeeded = build.status() == v1::xcode::BUILD_STATUS_SUCCESS;
    if (!succeeded && build.status() != v1::xcode::BUILD_STATUS_FAILED) return std::nullopt;
    const std::string app = build.scheme().empty() ? std::string("Your app") : build.scheme();
    const std::string reason(platform::UnicodeText::trimWhitespaceAndNewlines(build.error_message()));
    std::string body = app + " is ready to install";
    if (!succeeded) body = reason.empty() ? app + " failed to build" : app + " failed to build — " + reason;
    nlohmann::json request = nlohmann::json::object();
    request["deviceId"] = run.fromDevice.value_or("");
    request["kind"] = succeeded ? "xcode.build_succeeded" : "xcode.build_failed";
    request["title"] = succeeded ? "Build succeeded" : "Build failed";
    request["body"] = body;
    request["dedupeKey"] = build.build_id();
    request["threadId"] = "xcode-build:" + run.workspaceKey;
    if (const auto link = buildDeepLink(run)) request["deepLink"] = *link;
    try {
        return request.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void XcodeBuildEvents::logNotification(const v1::xcode::Build& build, const XcodeBuildRun& run) const {
    if (!logger_) return;
    const bool succeeded = build.status() == v1::xcode::BUILD_STATUS_SUCCESS;
    logger_->log("info", "xcode", "build notification emitted",
                 {{"buildId", build.build_id()}, {"kind", succeeded ? "succeeded" : "failed"}, {"deviceId", run.fromDevice.value_or("")}});
}

boost::asio::awaitable<void> XcodeBuildEvents::notifyBuildFinished(v1::xcode::Build build, XcodeBuildRun run) const {
    if (run.userId.empty() || !target_.publishing) co_return;
    std::optional<std::string> payload = notificationPayload(build, run);
    if (!payload) co_return;
    std::string subject = notificationSubject(run.userId);
    std::string userId = run.userId;
    BusHeaders none;
    co_await target_.publishing->publishStream(std::move(userId), std::move(subject), std::move(*payload), std::move(none));
    logNotification(build, run);
}

std::optional<std::string> XcodeBuildEvents::buildDeepLink(const XcodeBuildRun& run) const {
    if (run.workspaceAddress.empty()) return std::nullopt;
    std::string folder = standardizedBuildPath(run.workspaceAddress).filename().string();
    if (folder.empty()) folder = "workspace";
    return "tamzil://workspace/" + percentEncodedForLink(folder) + "?deviceId=" + percentEncodedForLink(hostDeviceId_, "/:@") +
           "&cwd=" + percentEncodedForLink(run.workspaceAddress, "/:@") + "&sheet=xcode&buildId=" +
           percentEncodedForLink(run.buildId, "/:@");
}

}  // namespace tamzil::host
