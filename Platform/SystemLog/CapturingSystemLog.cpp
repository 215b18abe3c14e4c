#include "Platform/SystemLog/CapturingSystemLog.hpp"

namespace tamzil::platform {

class CapturingHandle final : public SystemLogHandle {
public:
    CapturingHandle(CapturingSystemLog& log, std::string subsystem, std::string category)
        : log_(log), subsystem_(std::move(subsystem)), category_(std::move(category)) {}

    bool isEnabled(SystemLogType type) const override { return log_.enabled(type); }
    void write(SystemLogType type, std::string_view line) override {
        log_.append({subsystem_, category_, type, std::string(line)});
    }

private:
    CapturingSystemLog& log_;
    std::string subsystem_;
    std::string category_;
};

std::shared_ptr<SystemLogHandle> CapturingSystemLog::makeHandle(const std::string& subsystem, const std::string& category) {
    std::lock_guard lock(mutex_);
    ++handlesMade_;
    return std::make_shared<CapturingHandle>(*this, subsystem, category);
}

std::vector<CapturingSystemLog::Entry> CapturingSystemLog::entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
}

std::vector<std::string> CapturingSystemLog::lines(const std::string& category) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> result;
    for (const auto& entry : entries_)
        if (category.empty() || entry.category == category) result.push_back(entry.line);
    return result;
}

int CapturingSystemLog::handlesMade() const {
    std::lock_guard lock(mutex_);
    return handlesMade_;
}

void CapturingSystemLog::disable(SystemLogType type) {
    std::lock_guard lock(mutex_);
    disabled_.insert(type);
}

void CapturingSystemLog::clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
}

void CapturingSystemLog::append(Entry entry) {
    std::function<void()> observer;
    {
        std::lock_guard lock(mutex_);
        entries_.push_back(std::move(entry));
        observer = observer_;
    }
    if (observer) observer();
}

void CapturingSystemLog::setObserver(std::function<void()> observer) {
    std::lock_guard lock(mutex_);
    observer_ = std::move(observer);
}

bool CapturingSystemLog::enabled(SystemLogType type) const {
    std::lock_guard lock(mutex_);
    return !disabled_.contains(type);
}

}  // namespace tamzil::platform
