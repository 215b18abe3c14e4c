// BuildLogStreamSet: the weak list, pruned as streams are added, and the stop by device.
#include "Tamzil_Host/AppBuilds/BuildLogStreamSet.hpp"

#include "Tamzil_Host/AppBuilds/BuildLogStream.hpp"

#include <algorithm>

namespace tamzil::host {

void BuildLogStreamSet::add(const std::shared_ptr<BuildLogStream>& stream) {
    std::lock_guard lock(mutex_);
    std::erase_if(streams_, [](const std::weak_ptr<BuildLogStream>& entry) { return entry.expired(); });
    streams_.push_back(stream);
}

std::vector<std::shared_ptr<BuildLogStream>> BuildLogStreamSet::live() {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<BuildLogStream>> found;
    for (const auto& entry : streams_)
        if (auto stream = entry.lock()) found.push_back(std::move(stream));
    return found;
}

// The streams are stopped outside the set's lock: each takes its own.
std::size_t BuildLogStreamSet::stopStreamsTo(const std::string& userId, const std::string& deviceId) {
    const auto streams = live();
    return static_cast<std::size_t>(std::count_if(streams.begin(), streams.end(), [&](const auto& stream) {
        return stream->stopStreamingTo(userId, deviceId);
    }));
}

}  // namespace tamzil::host
