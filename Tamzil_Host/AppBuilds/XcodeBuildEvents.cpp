// XcodeBuildEvents: binary events for the stream and the device queue, compact JSON for the notification request.
#include "Tamzil_Host/AppBuilds/XcodeBuildEvents.hpp"

#include "Platform/Text/UnicodeText.hpp"
#include "Tamzil_Host/AppBuilds/BuildFolders.hpp"
#include "Tamzil_Host/AppBuilds/BuildIndexPublishing.hpp"
#include "Tamzil_Host/AppBuilds/BuildWorkspaceKey.hpp"
#include "Tamzil_Host/HostServices/RemoteLogger.hpp"
#include "TamzilBus/BusSubjects.hpp"

#include <nlohmann/json.hpp>

namespace tamzil::host {

namespace {

// Query values and path pieces keep only the unreserved characters and a few that a query allows.
std::string xcodeLinkEncoded(std::string_view text, bool inQuery) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : text) {
        const bool plain = std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' ||
                           (inQuery && (c == '/' || c == ':' || c == '@'));
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string xcodeEncodeLogEvent(const std::string& buildId, std::int64_t seq, std::string chunk, int phase) {
    v1::xcode::BuildLogEvent event;
    event.set_build_id(buildId);
    event.set_seq(seq);
    event.set_chunk(std::move(chunk));
    event.set_phase(static_cast<v1::xcode::BuildPhase>(phase));
    return event.SerializeAsString();
}

}  // namespace

XcodeBuildEvents::XcodeBuildEvents(BuildEventTarget target, RemoteLogger* logger, std::string hostDeviceId)
    : target_(std::move(target)), logger_(logger), hostDeviceId_(std::move(hostDeviceId)) {}

std::shared_ptr<BuildLogStream> XcodeBuildEvents::logStream(const XcodeBuildRun& run) const {
    BuildEventTarget target = target_;
    target.userId = run.userId;
    return BuildLogStream::make(std::move(target), run.buildId, run.streamSubject, headerName, xcodeEncodeLogEvent);
}

std::string XcodeBuildEvents::statusEventPayload(const v1::xcode::Build& build) {
    v1::xcode::BuildStatusEvent event;
    event.set_build_id(build.build_id());
    event.set_status(build.status());
    event.set_error_code(build.error_code());
    event.set_error_message(build.error_message());
    return event.SerializeAsString();
}

boost::asio::awaitable<void> XcodeBuildEvents::publishBuildIndexEvent(std::string userId, v1::xcode::Build build,
                                                                      v1::xcode::BuildIndexEvent::Change change,
                                                                      std::optional<std::string> device) const {
    v1::xcode::BuildIndexEvent event;
    event.set_build_id(build.build_id());
    event.set_revision(build.revision());
    event.set_updated_at_ms(BuildFolders::nowMs());
    event.set_change(change);
    *event.mutable_build() = std::move(build);
    BuildEventTarget target = target_;
    target.userId = std::move(userId);
    std::string item = indexItem;
    std::string buildId = event.build_id();
    std::string payload = event.SerializeAsString();
    co_await publishBuildIndexItem(std::move(target), std::move(device), std::move(item), std::move(buildId), std::move(payload));
}

std::string XcodeBuildEvents::notificationSubject(const std::string& userId) {
    return "notify.request." + bus::BusSubjects::token(userId);
}

boost::asio::awaitable<void> XcodeBuildEvents::notifyBuildFinished(v1::xcode::Build build, XcodeBuildRun run) const {
    if (run.userId.empty() || !target_.publishing) co_return;
    const bool succeeded = build.status() == v1::xcode::BUILD_STATUS_SUCCESS;
    if (!succeeded && build.status() != v1::xcode::BUILD_STATUS_FAILED) co_return;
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
    std::string payload;
    try {
        payload = request.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const std::exception&) {
        co_return;
    }
    std::string subject = notificationSubject(run.userId);
    std::string userId = run.userId;
    BusHeaders none;
    co_await target_.publishing->publishStream(std::move(userId), std::move(subject), std::move(payload), std::move(none));
    if (logger_)
        logger_->log("info", "xcode", "build notification emitted",
                     {{"buildId", build.build_id()},
                      {"kind", succeeded ? "succeeded" : "failed"},
                      {"deviceId", run.fromDevice.value_or("")}});
}

std::optional<std::string> XcodeBuildEvents::buildDeepLink(const XcodeBuildRun& run) const {
    if (run.workspaceAddress.empty()) return std::nullopt;
    std::string folder = standardizedBuildPath(run.workspaceAddress).filename().string();
    if (folder.empty()) folder = "workspace";
    return "tamzil://workspace/" + xcodeLinkEncoded(folder, false) + "?deviceId=" + xcodeLinkEncoded(hostDeviceId_, true) +
           "&cwd=" + xcodeLinkEncoded(run.workspaceAddress, true) + "&sheet=xcode&buildId=" +
           xcodeLinkEncoded(run.buildId, true);
}

}  // namespace tamzil::host
