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
    // The line, a blank and the JSON of its fields. A writer that escapes a line's outside text
    // escapes the JSON as JSON (its own escapes kept), not a second time.
    virtual void writeWithJson(SystemLogType type, std::string_view line, std::string_view json) {
        std::string whole(line);
        whole += ' ';
        whole += json;
        write(type, whole);
    }
};

// The operating system's log, reached through one handle per (subsystem, category).
class SystemLog {
public:
    virtual ~SystemLog() = default;
    virtual std::shared_ptr<SystemLogHandle> makeHandle(const std::string& subsystem, const std::string& category) = 0;
};

}  // namespace tamzil::platform
