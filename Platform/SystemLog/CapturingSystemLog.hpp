#pragma once

#include "Platform/SystemLog/SystemLog.hpp"

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace tamzil::platform {

// A system log that keeps every line in memory, for tests that read what was logged.
class CapturingSystemLog final : public SystemLog {
public:
    struct Entry {
        std::string subsystem;
        std::string category;
        SystemLogType type;
        std::string line;
    };

    std::shared_ptr<SystemLogHandle> makeHandle(const std::string& subsystem, const std::string& category) override;

    std::vector<Entry> entries() const;
    // Lines of one category, or of all categories for an empty one.
    std::vector<std::string> lines(const std::string& category = {}) const;
    int handlesMade() const;
    void disable(SystemLogType type);
    void clear();
    // Called after every appended line, on the thread that logged it.
    void setObserver(std::function<void()> observer);

private:
    friend class CapturingHandle;
    void append(Entry entry);
    bool enabled(SystemLogType type) const;

    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
    std::set<SystemLogType> disabled_;
    int handlesMade_ = 0;
    std::function<void()> observer_;
};

}  // namespace tamzil::platform
