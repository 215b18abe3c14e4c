// ICU regular expressions over UTF-8 text, and regexMatches, the capture-list form the project scanners use.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <unicode/uversion.h>

U_NAMESPACE_BEGIN
class RegexPattern;
U_NAMESPACE_END

namespace tamzil::project {

// One match: index 0 the whole match, index i capture group i, absent where the
// group took no part in the match.
using RegexMatch = std::vector<std::optional<std::string>>;

// Every match over outside text stops after this many of ICU's time steps
// (roughly a millisecond each), however the pattern backtracks.
inline constexpr int32_t regexStepLimit = 5'000;

enum class RegexOption : unsigned { none = 0, caseInsensitive = 1, multiline = 2 };

// A compiled pattern (ICU syntax: "." stops at line breaks, "^" and "$" only at
// the ends of the text unless multiline). Immutable and shareable across threads.
// A match that runs past regexStepLimit ends as if nothing more were found.
class IcuRegex {
public:
    static std::optional<IcuRegex> compile(std::string_view pattern, RegexOption option = RegexOption::none);
    // The pattern text with every metacharacter quoted, so it matches itself.
    static std::string escapedLiteral(std::string_view text);

    // True when a match occurs anywhere in the text.
    bool search(std::string_view text) const;
    std::vector<RegexMatch> matches(std::string_view text) const;
    // Every match replaced by the template ("$1" names group 1).
    std::string replaceAll(std::string_view text, std::string_view replacement) const;

    const icu::RegexPattern& pattern() const { return *pattern_; }

private:
    explicit IcuRegex(std::shared_ptr<const icu::RegexPattern> pattern) : pattern_(std::move(pattern)) {}
    std::shared_ptr<const icu::RegexPattern> pattern_;
};

// Every non-overlapping match of the pattern over the whole text, in text order;
// a pattern that does not compile gives an empty list.
std::vector<RegexMatch> regexMatches(std::string_view pattern, std::string_view text,
                                     RegexOption option = RegexOption::none);

// The text with every match of the pattern replaced; unchanged when it does not compile.
std::string regexReplace(std::string_view pattern, std::string_view text, std::string_view replacement);

}  // namespace tamzil::project
