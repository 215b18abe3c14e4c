#include "Tamzil_Host/HostServices/ApplicationInfo.hpp"

namespace tamzil::host {

const ApplicationInfo& ApplicationInfo::main() {
    static const ApplicationInfo info({
        {bundleIdentifierKey, TAMZIL_BUNDLE_IDENTIFIER},
        {shortVersionKey, TAMZIL_SHORT_VERSION},
        {buildVersionKey, TAMZIL_BUILD_VERSION},
        {feedUrlKey, TAMZIL_UPDATE_FEED_URL},
        {publicEdKeyKey, TAMZIL_UPDATE_PUBLIC_ED_KEY},
    });
    return info;
}

std::optional<std::string> ApplicationInfo::value(const std::string& key) const {
    const auto found = values_.find(key);
    if (found == values_.end()) return std::nullopt;
    return found->second;
}

std::optional<std::string> ApplicationInfo::text(const std::string& key) const {
    auto stored = value(key);
    if (!stored) return std::nullopt;
    constexpr const char* blanks = " \t\n\r\v\f";
    const auto first = stored->find_first_not_of(blanks);
    if (first == std::string::npos) return std::nullopt;
    return stored->substr(first, stored->find_last_not_of(blanks) - first + 1);
}

}  // namespace tamzil::host
