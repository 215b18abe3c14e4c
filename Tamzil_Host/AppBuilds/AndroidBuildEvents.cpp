// AndroidBuildEvents: the Android messages over the shared log stream and index item.
#include "Tamzil_Host/AppBuilds/AndroidBuildEvents.hpp"

#include "Tamzil_Host/AppBuilds/BuildFolders.hpp"
#include "Tamzil_Host/AppBuilds/BuildIndexPublishing.hpp"

namespace tamzil::host {

namespace {

std::string androidEncodeLogEvent(const std::string& buildId, std::int64_t seq, std::string chunk, int phase) {
    v1::android::BuildLogEvent event;
    event.set_build_id(buildId);
    event.set_seq(seq);
    event.set_chunk(std::move(chunk));
    event.set_phase(static_cast<v1::android::BuildPhase>(phase));
    return event.SerializeAsString();
}

}  // namespace

std::shared_ptr<BuildLogStream> AndroidBuildEvents::logStream(const AndroidBuildRun& run) const {
    BuildEventTarget target = target_;
    target.userId = run.userId;
    return BuildLogStream::make(std::move(target), run.buildId, run.streamSubject, headerName, androidEncodeLogEvent);
}

std::string AndroidBuildEvents::statusEventPayload(const v1::android::Build& build) {
    v1::android::BuildStatusEvent event;
    event.set_build_id(build.build_id());
    event.set_status(build.status());
    event.set_error_code(build.error_code());
    event.set_error_message(build.error_message());
    return event.SerializeAsString();
}

boost::asio::awaitable<void> AndroidBuildEvents::publishBuildIndexEvent(std::string userId, v1::android::Build build,
                                                                        v1::android::BuildIndexEvent::Change change,
                                                                        std::optional<std::string> device) const {
    v1::android::BuildIndexEvent event;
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

}  // namespace tamzil::host
