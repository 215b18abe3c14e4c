#include "Tamzil_Host/HostServices/RemoteLogger.hpp"

#include "Platform/SystemLog/JournaldSystemLog.hpp"
#include "Tamzil_Host/HostServices/ApplicationInfo.hpp"

namespace tamzil::host {

RemoteLogger::RemoteLogger(std::shared_ptr<platform::SystemLog> systemLog, std::optional<std::string> bundleIdentifier)
    : systemLog_(std::move(systemLog)),
      subsystem_(bundleIdentifier && !bundleIdentifier->empty() ? *bundleIdentifier : std::string(fallbackSubsystem)) {}

RemoteLogger& RemoteLogger::shared() {
    static RemoteLogger* logger = new RemoteLogger(std::make_shared<platform::JournaldSystemLog>(),
                                                   ApplicationInfo::main().value(ApplicationInfo::bundleIdentifierKey));
    return *logger;
}

std::string RemoteLogger::line(std::string_view category, std::string_view message, const LogMetadata& metadata) {
    std::string text = "[" + std::string(category) + "] " + std::string(message);
    if (!metadata.is_object() || metadata.empty()) return text;
    std::string json;
    try {
        json = metadata.dump();  // throws on text that is not UTF-8
    } catch (const std::exception&) {
        return text;
    }
    text += ' ';
    // The system's JSON writer escapes every slash; slashes occur only inside strings.
    for (const char c : json) {
        if (c == '/') text += '\\';
        text += c;
    }
    return text;
}

platform::SystemLogType RemoteLogger::typeForLevel(std::string_view level) {
    if (level == "error" || level == "warning") return platform::SystemLogType::error;
    if (level == "debug") return platform::SystemLogType::debug;
    return platform::SystemLogType::info;
}

std::shared_ptr<platform::SystemLogHandle> RemoteLogger::handle(std::string_view category) {
    std::lock_guard lock(mutex_);
    const auto found = handles_.find(category);
    if (found != handles_.end()) return found->second;
    auto made = systemLog_->makeHandle(subsystem_, std::string(category));
    handles_.emplace(std::string(category), made);
    return made;
}

void RemoteLogger::log(std::string_view level, std::string_view category, std::string_view message,
                       const LogMetadata& metadata) noexcept {
    try {
        const std::string text = line(category, message, metadata);
        const auto type = typeForLevel(level);
        const auto writer = handle(category);
        if (writer->isEnabled(type)) writer->write(type, text);
    } catch (const std::exception&) {
        // A logger that cannot log has nowhere to report it.
    }
}

}  // namespace tamzil::host
