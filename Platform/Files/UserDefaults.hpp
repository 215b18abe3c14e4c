// The user's preferences: one JSON object in a file of the configuration folder.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>

namespace tamzil::platform {

// Values by key in <configuration folder>/defaults.json. A missing or unreadable
// file reads as empty; every write replaces the file atomically.
class UserDefaults {
public:
    static constexpr const char* fileName = "defaults.json";

    explicit UserDefaults(std::filesystem::path file) : file_(std::move(file)) {}
    // The file of the current user (StandardFolders::configuration()).
    static UserDefaults standard();

    // The stored value, nullopt when the key or the file is missing.
    std::optional<nlohmann::json> value(const std::string& key) const;
    // The stored Boolean; nullopt when missing or of another type.
    std::optional<bool> boolean(const std::string& key) const;
    // Throws std::system_error when the file cannot be written.
    void set(const std::string& key, const nlohmann::json& value);

    const std::filesystem::path& file() const { return file_; }

private:
    nlohmann::json load() const;

    std::filesystem::path file_;
};

}  // namespace tamzil::platform
