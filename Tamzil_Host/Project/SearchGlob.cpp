// Glob translation and filtering, and the file-name matcher of filename searches.
#include "Tamzil_Host/Project/SearchGlob.hpp"

#include "Platform/Text/UnicodeText.hpp"
#include "Tamzil_Host/BusDispatch/BrokerError.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <tuple>

namespace tamzil::project {

namespace {

std::string_view lastComponent(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool CompiledGlob::matches(std::string_view relativePath) const {
    return regex.search(basenameOnly ? lastComponent(relativePath) : relativePath);
}

std::string globToRegex(std::string_view glob) {
    std::string out;
    for (std::size_t i = 0; i < glob.size(); ++i) {
        const char c = glob[i];
        if (c == '*') {
            if (i + 1 < glob.size() && glob[i + 1] == '*') {
                ++i;
                if (i + 1 == glob.size()) {
                    out += ".*";
                } else if (glob[i + 1] == '/') {
                    ++i;
                    out += "(?:.*/)?";
                } else {
                    out += ".*";
                }
            } else {
                out += "[^/]*";
            }
        } else if (c == '?') {
            out += "[^/]";
        } else {
            out += IcuRegex::escapedLiteral(std::string_view(&c, 1));
        }
    }
    return out;
}

std::optional<CompiledGlob> compileGlob(std::string_view glob) {
    std::string_view rest = platform::UnicodeText::trimWhitespaceAndNewlines(glob);
    while (rest.starts_with('!')) rest.remove_prefix(1);
    while (rest.starts_with("./")) rest.remove_prefix(2);
    while (rest.starts_with('/')) rest.remove_prefix(1);
    if (rest.empty()) return std::nullopt;
    auto regex = IcuRegex::compile("^" + globToRegex(rest) + "$");
    if (!regex) return std::nullopt;
    return CompiledGlob{std::move(*regex), rest.find('/') == std::string_view::npos};
}

CompiledGlobs compileGlobs(const google::protobuf::RepeatedPtrField<std::string>& includes,
                           const google::protobuf::RepeatedPtrField<std::string>& excludes) {
    CompiledGlobs compiled;
    for (const auto& glob : includes)
        if (auto one = compileGlob(glob)) compiled.first.push_back(std::move(*one));
    for (const auto& glob : excludes)
        if (auto one = compileGlob(glob)) compiled.second.push_back(std::move(*one));
    return compiled;
}

GlobFilter::GlobFilter(const google::protobuf::RepeatedPtrField<std::string>& includes,
                       const google::protobuf::RepeatedPtrField<std::string>& excludes) {
    std::tie(includes_, excludes_) = compileGlobs(includes, excludes);
}

bool GlobFilter::accepts(std::string_view relativePath) const {
    if (!includes_.empty()) {
        bool included = false;
        for (const auto& glob : includes_)
            if ((included = glob.matches(relativePath))) break;
        if (!included) return false;
    }
    for (const auto& glob : excludes_)
        if (glob.matches(relativePath)) return false;
    return true;
}

void throwInvalidRegex(const std::string& pattern) {
    throw host::BrokerError::application("invalid regex: " + pattern, bus::BusErrorCode::invalidArgument);
}

NameMatcher::NameMatcher(const std::string& pattern, bool isRegex, bool caseSensitive) : caseSensitive_(caseSensitive) {
    if (isRegex) {
        regex_ = IcuRegex::compile(pattern, caseSensitive ? RegexOption::none : RegexOption::caseInsensitive);
        if (!regex_) throwInvalidRegex(pattern);
        return;
    }
    needle_ = caseSensitive ? pattern : lowercased(pattern);
}

bool NameMatcher::accepts(std::string_view relativePath) const {
    if (regex_) return regex_->search(relativePath);
    if (caseSensitive_) return relativePath.find(needle_) != std::string_view::npos;
    return lowercased(relativePath).find(needle_) != std::string::npos;
}

std::string lowercased(std::string_view text) {
    bool ascii = true;
    for (const char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii) {
        std::string out(text);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    unicode.toLower(icu::Locale::getRoot());
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

}  // namespace tamzil::project
