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

namespace {

std::string headOf(std::string_view category, std::string_view message) {
    return "[" + std::string(category) + "] " + std::string(message);
}

}  // namespace

std::optional<std::string> RemoteLogger::metadataJson(const LogMetadata& metadata) {
    if (!metadata.is_object() || metadata.empty()) return std::nullopt;
    std::string json;
    try {
        json = metadata.dump();  // throws on text that is not UTF-8
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // The system's JSON writer escapes every slash; slashes occur only inside strings.
    std::string text;
    text.reserve(json.size());
    for (const char c : json) {
        if (c == '/') text += '\\';
        text += c;
    }
    return text;
}

std::string RemoteLogger::line(std::string_view category, std::string_view message, const LogMetadata& metadata) {
    std::string text = headOf(category, message);
    const auto json = metadataJson(metadata);
    if (json) text += ' ' + *json;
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
        const auto type = typeForLevel(level);
        const auto writer = handle(category);
        if (!writer->isEnabled(type)) return;
        // The JSON goes apart, so that a writer that escapes the line leaves the JSON's own escapes as they are.
        const std::string head = headOf(category, message);
        const auto json = metadataJson(metadata);
        if (json) writer->writeWithJson(type, head, *json);
        else writer->write(type, head);
    } catch (const std::exception&) {
        // A logger that cannot log has nowhere to report it.
    }
}

}  // namespace tamzil::host
