// What an Android build tells the phones: log and status events on its stream subject, build index items.
#pragma once

#include "Tamzil_Host/AppBuilds/AndroidBuildRun.hpp"
#include "Tamzil_Host/AppBuilds/BuildLogStream.hpp"
#include "Tamzil_Host/AppBuilds/BuildLogStreamSet.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

namespace tamzil::host {

class AndroidBuildEvents {
public:
    static constexpr const char* headerName = "X-Android-Event";
    static constexpr const char* indexItem = "android.build_index";

    explicit AndroidBuildEvents(BuildEventTarget target) : target_(std::move(target)) {}

    std::shared_ptr<BuildLogStream> logStream(const AndroidBuildRun& run) const;
    // The log streams made here that stream to the device stop; their builds go on.
    std::size_t stopStreamsTo(const std::string& userId, const std::string& deviceId) const {
        return streams_->stopStreamsTo(userId, deviceId);
    }
    static std::string statusEventPayload(const v1::android::Build& build);
    boost::asio::awaitable<void> publishBuildIndexEvent(std::string userId, v1::android::Build build,
                                                        v1::android::BuildIndexEvent::Change change,
                                                        std::optional<std::string> device) const;

private:
    BuildEventTarget target_;
    std::shared_ptr<BuildLogStreamSet> streams_ = std::make_shared<BuildLogStreamSet>();
};

}  // namespace tamzil::host
