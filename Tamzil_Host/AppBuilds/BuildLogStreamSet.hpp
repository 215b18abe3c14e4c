// The log streams of one build family that may still stream, found by the device that reads them.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tamzil::host {

class BuildLogStream;

// Holds the streams weakly: a stream lives as long as its build does, and leaves the set with it.
class BuildLogStreamSet {
public:
    void add(const std::shared_ptr<BuildLogStream>& stream);
    // A device's trust ended: the streams to its own subjects under the user stop streaming
    // (their builds go on); how many stopped.
    std::size_t stopStreamsTo(const std::string& userId, const std::string& deviceId);

private:
    std::vector<std::shared_ptr<BuildLogStream>> live();

    std::mutex mutex_;
    std::vector<std::weak_ptr<BuildLogStream>> streams_;
};

}  // namespace tamzil::host
