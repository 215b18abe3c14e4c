// The user's preferences: one JSON object in a file of the configuration folder.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace tamzil::platform {

// Values by key in <configuration folder>/defaults.json. A missing or unreadable
// file reads as empty. Every write is a read-modify-write of the whole object,
// serialised against every other write of user defaults in the process (whichever
// UserDefaults object makes it), and replaces the file atomically; a file that does
// not hold a JSON object is moved aside (DamagedFile) before it is replaced.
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
    // Throws std::system_error when the file cannot be read, moved aside or written.
    void set(const std::string& key, const nlohmann::json& value);
    // Hands the stored object to change and writes what it leaves, as one step.
    // Throws what set throws, and what change throws (then nothing is written).
    void update(const std::function<void(nlohmann::json& all)>& change);

    const std::filesystem::path& file() const { return file_; }

private:
    nlohmann::json load() const;

    std::filesystem::path file_;
};

}  // namespace tamzil::platform
