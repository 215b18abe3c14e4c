// TrappedDiskCallLog: the log line of each call the disk call filter traps, said once per call and path.
#include "Tamzil_Host/App/TrappedDiskCallLog.hpp"

#include "Platform/Threads/DiskCallFilter.hpp"
#include "Tamzil_Host/HostServices/RemoteLogger.hpp"

#include <mutex>
#include <set>
#include <string>

namespace tamzil::app {

namespace {

constexpr const char* message = "disk call on a thread that calls share";

// On the trapped thread, inside the filter's handler: the logger's own writes go on unchecked.
void logOnce(const platform::DiskCallFilter::Finding& finding) {
    static std::mutex mutex;
    static auto* said = new std::set<std::string>;
    {
        std::lock_guard lock(mutex);
        if (!said->insert(std::string(finding.call) + '\0' + finding.path).second) return;
    }
    host::LogMetadata metadata = host::LogMetadata::object();
    metadata["call"] = finding.call;
    metadata["path"] = finding.path;
    metadata["thread"] = finding.thread;
    metadata["role"] = finding.role;
    host::RemoteLogger::shared().log("warning", "disk", message, metadata);
}

}  // namespace

void TrappedDiskCallLog::enableWhenAsked() {
    if (platform::DiskCallFilter::askedByEnvironment()) platform::DiskCallFilter::enable(logOnce);
}

}  // namespace tamzil::app
