// The search's own glob dialect and file-name matcher: include and exclude filters and path tests.
#pragma once

#include "Tamzil_Host/Project/IcuRegex.hpp"

#include <google/protobuf/repeated_ptr_field.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tamzil::project {

// One compiled glob: an anchored expression, tested against the last path
// component only when the glob holds no "/".
struct CompiledGlob {
    IcuRegex regex;
    bool basenameOnly = false;

    bool matches(std::string_view relativePath) const;
};

// "*" one component's worth, "**" any depth, "?" one character; every other
// character stands for itself (brackets and braces included).
std::string globToRegex(std::string_view glob);
// Trimmed, leading "!", "./" and "/" removed; nothing for an empty or
// uncompilable glob.
std::optional<CompiledGlob> compileGlob(std::string_view glob);

using CompiledGlobs = std::pair<std::vector<CompiledGlob>, std::vector<CompiledGlob>>;
// Both lists compiled, dropping globs that are empty or do not compile.
CompiledGlobs compileGlobs(const google::protobuf::RepeatedPtrField<std::string>& includes,
                           const google::protobuf::RepeatedPtrField<std::string>& excludes);

// The include and exclude lists of a request, compiled; dropped globs filter nothing.
class GlobFilter {
public:
    GlobFilter(const google::protobuf::RepeatedPtrField<std::string>& includes,
               const google::protobuf::RepeatedPtrField<std::string>& excludes);

    // False when includes exist and none matches, or when any exclude matches.
    bool accepts(std::string_view relativePath) const;

private:
    std::vector<CompiledGlob> includes_;
    std::vector<CompiledGlob> excludes_;
};

// The file-name test of filename mode: a regular expression found anywhere in
// the path, or a plain substring; either with or without letter case.
class NameMatcher {
public:
    // Throws BrokerError "invalid regex: <pattern>" (INVALID_ARGUMENT).
    NameMatcher(const std::string& pattern, bool isRegex, bool caseSensitive);

    bool accepts(std::string_view relativePath) const;

private:
    std::optional<IcuRegex> regex_;
    std::string needle_;
    bool caseSensitive_ = true;
};

// Unicode lower case of UTF-8 text (plain ASCII folded without ICU).
std::string lowercased(std::string_view text);

[[noreturn]] void throwInvalidRegex(const std::string& pattern);

}  // namespace tamzil::project
