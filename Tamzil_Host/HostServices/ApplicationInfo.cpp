#include "Tamzil_Host/HostServices/ApplicationInfo.hpp"

#include "Platform/Text/UnicodeText.hpp"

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
    const auto found = values_.find(key);
    if (found == values_.end()) return std::nullopt;
    const auto trimmed = platform::UnicodeText::trimWhitespaceAndNewlines(found->second);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

}  // namespace tamzil::host
