// AndroidBuildEvents: the Android messages over the shared log stream and index item.
#include "Tamzil_Host/AppBuilds/AndroidBuildEvents.hpp"

#include "Tamzil_Host/AppBuilds/BuildEventMessages.hpp"
#include "Tamzil_Host/AppBuilds/BuildIndexPublishing.hpp"

namespace tamzil::host {

std::shared_ptr<BuildLogStream> AndroidBuildEvents::logStream(const AndroidBuildRun& run) const {
    BuildEventTarget target = target_;
    target.userId = run.userId;
    auto stream = BuildLogStream::make(std::move(target), run.buildId, run.streamSubject, headerName,
                                       buildLogEventBytes<v1::android::BuildLogEvent>);
    streams_->add(stream);
    return stream;
}

std::string AndroidBuildEvents::statusEventPayload(const v1::android::Build& build) {
    return buildStatusEventBytes<v1::android::BuildStatusEvent>(build);
}

boost::asio::awaitable<void> AndroidBuildEvents::publishBuildIndexEvent(std::string userId, v1::android::Build build,
                                                                        v1::android::BuildIndexEvent::Change change,
                                                                        std::optional<std::string> device) const {
    BuildEventTarget target = target_;
    target.userId = std::move(userId);
    std::string item = indexItem;
    std::string buildId = build.build_id();
    std::string payload = buildIndexEventBytes<v1::android::BuildIndexEvent>(std::move(build), change);
    co_await publishBuildIndexItem(std::move(target), std::move(device), std::move(item), std::move(buildId), std::move(payload));
}

}  // namespace tamzil::host
