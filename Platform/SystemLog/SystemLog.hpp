#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace tamzil::platform {

// The three kinds of entry the system log keeps apart.
enum class SystemLogType { debug, info, error };

// A writer bound to one log subsystem and one category.
class SystemLogHandle {
public:
    virtual ~SystemLogHandle() = default;
    virtual bool isEnabled(SystemLogType type) const = 0;
    // Writes the line as it is; nothing in it is redacted.
    virtual void write(SystemLogType type, std::string_view line) = 0;
};

// The operating system's log, reached through one handle per (subsystem, category).
class SystemLog {
public:
    virtual ~SystemLog() = default;
    virtual std::shared_ptr<SystemLogHandle> makeHandle(const std::string& subsystem, const std::string& category) = 0;
};

}  // namespace tamzil::platform
