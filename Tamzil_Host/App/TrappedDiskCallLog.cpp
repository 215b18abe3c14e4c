// TrappedDiskCallLog: the log line of each call the disk call filter traps, said once per call and path.
#include "Tamzil_Host/App/TrappedDiskCallLog.hpp"

#include "Platform/Threads/DiskCallFilter.hpp"
#include "Tamzil_Host/HostServices/RemoteLogger.hpp"

#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

namespace tamzil::app {

namespace {

constexpr const char* message = "disk call on a thread that calls share";

// The call's frames as module and offset, for addr2line: the program has no symbolizer of its own.
std::string stackOf(const platform::DiskCallFilter::Finding& finding) {
    constexpr int shownFrames = 12;
    std::string stack;
    for (int i = 0; i < finding.frameCount && i < shownFrames; ++i) {
        Dl_info module{};
        const auto address = reinterpret_cast<std::uintptr_t>(finding.frames[i]);
        char frame[64];
        if (::dladdr(finding.frames[i], &module) != 0 && module.dli_fname != nullptr) {
            const char* name = std::strrchr(module.dli_fname, '/');
            std::snprintf(frame, sizeof frame, "%s+0x%zx", name == nullptr ? module.dli_fname : name + 1,
                          static_cast<std::size_t>(address - reinterpret_cast<std::uintptr_t>(module.dli_fbase)));
        } else {
            std::snprintf(frame, sizeof frame, "0x%zx", static_cast<std::size_t>(address));
        }
        if (!stack.empty()) stack += ' ';
        stack += frame;
    }
    return stack;
}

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
    metadata["stack"] = stackOf(finding);
    host::RemoteLogger::shared().log("warning", "disk", message, metadata);
}

}  // namespace

void TrappedDiskCallLog::enableWhenAsked() {
    if (platform::DiskCallFilter::askedByEnvironment()) platform::DiskCallFilter::enable(logOnce);
}

}  // namespace tamzil::app
