// The values of an application's information list, by key.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace tamzil::host {

// An application's information list: identifier, versions and the update feed with its
// signing key. The host's own is fixed when it is built; a built app's is read from its Info.plist.
class ApplicationInfo {
public:
    static constexpr const char* bundleIdentifierKey = "CFBundleIdentifier";
    static constexpr const char* shortVersionKey = "CFBundleShortVersionString";
    static constexpr const char* buildVersionKey = "CFBundleVersion";
    static constexpr const char* feedUrlKey = "SUFeedURL";
    static constexpr const char* publicEdKeyKey = "SUPublicEDKey";

    explicit ApplicationInfo(std::map<std::string, std::string> values = {}) : values_(std::move(values)) {}
    // The values this build was made with.
    static const ApplicationInfo& main();

    // The value as stored; nullopt when missing.
    std::optional<std::string> value(const std::string& key) const;
    // The value trimmed of white space and newlines; nullopt when missing or empty then.
    std::optional<std::string> text(const std::string& key) const;

private:
    std::map<std::string, std::string> values_;
};

}  // namespace tamzil::host
