// Workspace keys: ICU for lower-casing and for telling letters and numbers apart, grapheme by grapheme.
#include "Tamzil_Host/AppBuilds/BuildWorkspaceKey.hpp"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <cstdint>
#include <cstdio>
#include <memory>

namespace tamzil::host {

namespace {

std::uint32_t workspaceKeyHash(const std::string& bytes) {
    std::uint32_t hash = 0x84222325u;
    for (const unsigned char byte : bytes) hash = (hash ^ byte) * 0x1B3u;
    return hash;
}

bool isLetterOrNumber(UChar32 c) {
    return (U_GET_GC_MASK(c) & U_GC_L_MASK) != 0 || u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

std::string workspaceKeySlug(const std::string& name) {
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(name);
    text.toLower(icu::Locale::getRoot());
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> graphemes(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) return std::string();
    graphemes->setText(text);
    icu::UnicodeString slug;
    for (std::int32_t start = graphemes->first(), end = graphemes->next(); end != icu::BreakIterator::DONE;
         start = end, end = graphemes->next()) {
        if (isLetterOrNumber(text.char32At(start)))
            slug.append(text, start, end - start);
        else
            slug.append(u'-');
    }
    std::string out;
    slug.toUTF8String(out);
    return out;
}

}  // namespace

std::filesystem::path standardizedBuildPath(const std::filesystem::path& path) {
    std::string text = path.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

std::string buildWorkspaceKey(const std::filesystem::path& root) {
    const std::filesystem::path standardized = standardizedBuildPath(root);
    char hash[9];
    std::snprintf(hash, sizeof hash, "%08x", workspaceKeyHash(standardized.string()));
    return workspaceKeySlug(standardized.filename().string()) + "-" + hash;
}

}  // namespace tamzil::host
