#include "Platform/SystemLog/JournaldSystemLog.hpp"

#include "Platform/Text/LogLineText.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <syslog.h>
#include <systemd/sd-journal.h>

namespace tamzil::platform {

namespace {

std::atomic<bool> echoing{false};

class JournaldHandle final : public SystemLogHandle {
public:
    JournaldHandle(std::string subsystem, std::string category)
        : identifier_("SYSLOG_IDENTIFIER=" + subsystem), category_("TAMZIL_CATEGORY=" + category) {}

    bool isEnabled(SystemLogType) const override { return true; }

    void write(SystemLogType type, std::string_view raw) override {
        // Whatever a line quotes from outside, it stays one entry that reads as it was written.
        writeLine(type, LogLineText::escaped(raw));
    }

    void writeWithJson(SystemLogType type, std::string_view raw, std::string_view json) override {
        writeLine(type, LogLineText::escaped(raw) + ' ' + LogLineText::escapedJson(json));
    }

private:
    void writeLine(SystemLogType type, const std::string& line) {
        const std::string message = "MESSAGE=" + line;
        const std::string priority = "PRIORITY=" + std::to_string(JournaldSystemLog::priority(type));
        const iovec fields[] = {
            {const_cast<char*>(message.data()), message.size()},
            {const_cast<char*>(priority.data()), priority.size()},
            {const_cast<char*>(identifier_.data()), identifier_.size()},
            {const_cast<char*>(category_.data()), category_.size()},
        };
        const bool sent = sd_journal_sendv(fields, 4) >= 0;
        if (sent && !echoing.load(std::memory_order_relaxed)) return;
        static std::mutex standardError;
        std::lock_guard lock(standardError);
        std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    }

    std::string identifier_;
    std::string category_;
};

}  // namespace

int JournaldSystemLog::priority(SystemLogType type) {
    switch (type) {
        case SystemLogType::debug: return LOG_DEBUG;
        case SystemLogType::error: return LOG_ERR;
        case SystemLogType::info: break;
    }
    return LOG_INFO;
}

void JournaldSystemLog::echoToStandardError(bool on) { echoing.store(on); }

bool JournaldSystemLog::outputGoesToJournal() {
    const char* stream = std::getenv("JOURNAL_STREAM");
    return stream && *stream;
}

std::shared_ptr<SystemLogHandle> JournaldSystemLog::makeHandle(const std::string& subsystem, const std::string& category) {
    return std::make_shared<JournaldHandle>(subsystem, category);
}

}  // namespace tamzil::platform
