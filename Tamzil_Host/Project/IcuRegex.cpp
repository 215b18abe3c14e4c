// IcuRegex: compilation, searching and replacing with ICU over UTF-8 text.
#include "Tamzil_Host/Project/IcuRegex.hpp"

#include <unicode/regex.h>
#include <unicode/unistr.h>

namespace tamzil::project {

namespace {

icu::UnicodeString utf16(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string utf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

// A matcher over the subject with the step limit set; null when ICU refuses it.
std::unique_ptr<icu::RegexMatcher> limitedMatcher(const icu::RegexPattern& pattern, const icu::UnicodeString& subject) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(pattern.matcher(subject, status));
    if (U_FAILURE(status)) return nullptr;
    matcher->setTimeLimit(regexStepLimit, status);
    return U_FAILURE(status) ? nullptr : std::move(matcher);
}

uint32_t flagsOf(RegexOption option) {
    switch (option) {
        case RegexOption::caseInsensitive: return UREGEX_CASE_INSENSITIVE;
        case RegexOption::multiline: return UREGEX_MULTILINE;
        case RegexOption::none: break;
    }
    return 0;
}

}  // namespace

std::optional<IcuRegex> IcuRegex::compile(std::string_view pattern, RegexOption option) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError{};
    std::shared_ptr<const icu::RegexPattern> compiled(
        icu::RegexPattern::compile(utf16(pattern), flagsOf(option), parseError, status));
    if (U_FAILURE(status) || !compiled) return std::nullopt;
    return IcuRegex(std::move(compiled));
}

std::string IcuRegex::escapedLiteral(std::string_view text) {
    static constexpr std::string_view metacharacters = "\\^$.|?*+()[]{}";
    std::string out;
    out.reserve(text.size() * 2);
    for (const char c : text) {
        if (metacharacters.find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
    return out;
}

bool IcuRegex::search(std::string_view text) const {
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString subject = utf16(text);
    const auto matcher = limitedMatcher(*pattern_, subject);
    if (!matcher) return false;
    const bool found = matcher->find(status);
    return U_SUCCESS(status) && found;
}

std::vector<RegexMatch> IcuRegex::matches(std::string_view text) const {
    std::vector<RegexMatch> found;
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString subject = utf16(text);
    const auto matcher = limitedMatcher(*pattern_, subject);
    if (!matcher) return found;
    const int32_t groups = matcher->groupCount();
    while (matcher->find(status) && U_SUCCESS(status)) {
        RegexMatch match;
        match.reserve(static_cast<std::size_t>(groups) + 1);
        for (int32_t group = 0; group <= groups; ++group) {
            if (matcher->start(group, status) < 0 || U_FAILURE(status)) {
                status = U_ZERO_ERROR;
                match.emplace_back(std::nullopt);
                continue;
            }
            match.emplace_back(utf8(matcher->group(group, status)));
        }
        found.push_back(std::move(match));
    }
    return found;
}

std::string IcuRegex::replaceAll(std::string_view text, std::string_view replacement) const {
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString subject = utf16(text);
    const auto matcher = limitedMatcher(*pattern_, subject);
    if (!matcher) return std::string(text);
    const icu::UnicodeString replaced = matcher->replaceAll(utf16(replacement), status);
    return U_FAILURE(status) ? std::string(text) : utf8(replaced);
}

std::vector<RegexMatch> regexMatches(std::string_view pattern, std::string_view text, RegexOption option) {
    const auto compiled = IcuRegex::compile(pattern, option);
    return compiled ? compiled->matches(text) : std::vector<RegexMatch>{};
}

std::string regexReplace(std::string_view pattern, std::string_view text, std::string_view replacement) {
    const auto compiled = IcuRegex::compile(pattern);
    return compiled ? compiled->replaceAll(text, replacement) : std::string(text);
}

}  // namespace tamzil::project
