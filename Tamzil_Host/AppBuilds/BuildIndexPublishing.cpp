// publishBuildIndexItem: one queue item per change, coalesced per build.
#include "Tamzil_Host/AppBuilds/BuildIndexPublishing.hpp"

namespace tamzil::host {

boost::asio::awaitable<void> publishBuildIndexItem(BuildEventTarget target, std::optional<std::string> device,
                                                   std::string item, std::string buildId, std::string payload) {
    if (!device || device->empty() || payload.empty() || !target.publishing) co_return;
    std::string coalescingKey = item + "." + buildId;
    co_await target.publishing->publishDeviceQueue(target.userId, *device, std::move(item), std::move(payload),
                                                   std::move(coalescingKey));
}

}  // namespace tamzil::host
