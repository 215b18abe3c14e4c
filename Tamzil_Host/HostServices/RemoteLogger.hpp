#pragma once

#include "Platform/SystemLog/SystemLog.hpp"

#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tamzil::host {

// Structured fields of one event, kept in the order they were added.
using LogMetadata = nlohmann::ordered_json;

// The one logging entry of the host: each call becomes one line of the system
// log under the application's log subsystem and the call's category.
class RemoteLogger {
public:
    static constexpr std::string_view fallbackSubsystem = "app.tamzil.Tamzil-Host";

    // bundleIdentifier: the log subsystem; the fallback when absent or empty.
    explicit RemoteLogger(std::shared_ptr<platform::SystemLog> systemLog, std::optional<std::string> bundleIdentifier = std::nullopt);
    // The process-wide logger writing to the journal.
    static RemoteLogger& shared();

    // level: "error", "warning", "info" or "debug"; any other text counts as info.
    // Never fails towards the caller; callable from any thread.
    void log(std::string_view level, std::string_view category, std::string_view message,
             const LogMetadata& metadata = LogMetadata()) noexcept;

    // "[category] message" and, for non-empty metadata, a blank and its compact JSON.
    static std::string line(std::string_view category, std::string_view message, const LogMetadata& metadata);
    static platform::SystemLogType typeForLevel(std::string_view level);

private:
    std::shared_ptr<platform::SystemLogHandle> handle(std::string_view category);
    // The metadata's compact JSON as the line carries it; none when it is empty or cannot be written.
    static std::optional<std::string> metadataJson(const LogMetadata& metadata);

    std::shared_ptr<platform::SystemLog> systemLog_;
    std::string subsystem_;
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<platform::SystemLogHandle>, std::less<>> handles_;
};

}  // namespace tamzil::host
