// Container names, required fields, output tails and the identifier search over the tool's JSON.
#include "Tamzil_Host/Sandboxes/SandboxNaming.hpp"

#include "Platform/Crypto/SecureRandom.hpp"
#include "Platform/Text/UnicodeText.hpp"
#include "Tamzil_Host/BusDispatch/BrokerError.hpp"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>

namespace tamzil::host {

namespace {

constexpr std::size_t sandboxNameLimit = 48;

bool sandboxNameAllowed(const std::string& character) {
    if (character.size() != 1) return false;
    const char c = character.front();
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

std::string sandboxLowerCased(const std::string& text) {
    std::string lower;
    icu::UnicodeString::fromUTF8(text).toLower(icu::Locale::getRoot()).toUTF8String(lower);
    return lower;
}

std::optional<std::string> sandboxScalarText(const nlohmann::json& value) {
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        if (!text.empty()) return text;
        return std::nullopt;
    }
    if (value.is_boolean()) return value.get<bool>() ? std::string("1") : std::string("0");
    if (value.is_number()) return value.dump();
    return std::nullopt;
}

}  // namespace

std::string SandboxNaming::trimmed(std::string_view value) {
    return std::string(platform::UnicodeText::trimWhitespaceAndNewlines(value));
}

std::string SandboxNaming::requireField(std::string_view value, std::string_view field) {
    std::string text = trimmed(value);
    if (text.empty())
        throw BrokerError::application(std::string(field) + " is required", bus::BusErrorCode::invalidArgument);
    return text;
}

void SandboxNaming::refuseOptionLike(const std::string& value, std::string_view field) {
    if (value.starts_with("-"))
        throw BrokerError::application(std::string(field) + " is invalid", bus::BusErrorCode::invalidArgument);
}

std::vector<std::string> SandboxNaming::graphemes(const std::string& text) {
    std::vector<std::string> characters;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> breaks(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(text);
    if (U_FAILURE(status)) {
        for (char c : text) characters.emplace_back(1, c);
        return characters;
    }
    breaks->setText(unicode);
    std::int32_t start = breaks->first();
    for (std::int32_t end = breaks->next(); end != icu::BreakIterator::DONE; start = end, end = breaks->next()) {
        std::string character;
        unicode.tempSubStringBetween(start, end).toUTF8String(character);
        characters.push_back(std::move(character));
    }
    return characters;
}

std::string SandboxNaming::containerName(std::string_view sandboxId) {
    std::vector<std::string> characters = graphemes(sandboxLowerCased(std::string(sandboxId)));
    for (auto& character : characters)
        if (!sandboxNameAllowed(character)) character.assign(1, '-');
    const auto first = std::find_if(characters.begin(), characters.end(), [](const auto& c) { return c != "-"; });
    const auto last = std::find_if(characters.rbegin(), characters.rend(), [](const auto& c) { return c != "-"; }).base();
    std::string name;
    for (auto it = first; it < last; ++it) name += *it;
    if (name.empty()) name = platform::SecureRandom::uuidLowercase();
    // Every character left is one ASCII byte, so bytes count characters here.
    if (name.size() > sandboxNameLimit) name = name.substr(0, 39) + "-" + name.substr(name.size() - 8);
    return "tamzil-" + name;
}

std::string SandboxNaming::tail(const std::string& text, std::size_t limit) {
    const auto characters = graphemes(text);
    if (characters.size() <= limit) return text;
    std::string kept = "\u2026";
    for (auto it = characters.end() - static_cast<std::ptrdiff_t>(limit); it != characters.end(); ++it) kept += *it;
    return kept;
}

std::optional<std::string> SandboxNaming::findFirstString(const nlohmann::json& value, const std::vector<std::string>& keys) {
    if (value.is_object()) {
        for (const auto& key : keys) {
            const auto member = value.find(key);
            if (member == value.end()) continue;
            if (auto text = sandboxScalarText(*member)) return text;
        }
        for (const auto& member : value)
            if (auto found = findFirstString(member, keys)) return found;
        return std::nullopt;
    }
    if (value.is_array()) {
        for (const auto& element : value)
            if (auto found = findFirstString(element, keys)) return found;
    }
    return std::nullopt;
}

}  // namespace tamzil::host
