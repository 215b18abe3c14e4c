// resolvePath, resolveEditPath, relativePath and the text standardization they share.
#include "Tamzil_Host/Files/PathRules.hpp"

#include "Platform/Text/UnicodeText.hpp"
#include "Tamzil_Host/BusDispatch/BrokerError.hpp"
#include "Tamzil_Host/BusDispatch/RPCError.hpp"
#include "Tamzil_Host/BusDispatch/WorkspaceCwd.hpp"

#include <pwd.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <vector>

namespace tamzil::files {

namespace {

std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        const auto slash = path.find('/', start);
        const auto end = slash == std::string_view::npos ? path.size() : slash;
        if (end > start) parts.push_back(path.substr(start, end - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return parts;
}

bool isAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool canonicallyEqual(std::string_view a, std::string_view b) {
    if (a == b) return true;
    if (isAscii(a) && isAscii(b)) return false;
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return false;
    const icu::UnicodeString left = nfc->normalize(icu::UnicodeString::fromUTF8(a), status);
    const icu::UnicodeString right = nfc->normalize(icu::UnicodeString::fromUTF8(b), status);
    return U_SUCCESS(status) && left == right;
}

bool bytesEqual(std::string_view a, std::string_view b) { return a == b; }

// relativePath with its own test of equal components.
template <typename SameComponent>
std::string relativePathBy(std::string_view base, std::string_view target, SameComponent sameComponent) {
    const std::string standardBase = standardizePath(base);
    const std::string standardTarget = standardizePath(target);
    const auto baseParts = components(standardBase);
    const auto targetParts = components(standardTarget);
    std::size_t shared = 0;
    while (shared < baseParts.size() && shared < targetParts.size() &&
           sameComponent(baseParts[shared], targetParts[shared]))
        ++shared;
    std::string result;
    auto append = [&result](std::string_view part) {
        if (!result.empty()) result += '/';
        result += part;
    };
    for (std::size_t i = shared; i < baseParts.size(); ++i) append("..");
    for (std::size_t i = shared; i < targetParts.size(); ++i) append(targetParts[i]);
    return result;
}

std::string joinUnder(const std::string& root, std::string_view relative) {
    std::string joined = root;
    if (joined.empty() || joined.back() != '/') joined += '/';
    joined += relative;
    return joined;
}

std::string homeOfUser(const std::string& user, const std::string& homeDirectory) {
    if (user.empty()) return homeDirectory;
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16'384);
    if (::getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return {};
    return found->pw_dir;
}

}  // namespace

std::string standardizePath(std::string_view path) {
    const bool absolute = path.starts_with('/');
    std::vector<std::string_view> kept;
    for (const auto part : components(path)) {
        if (part == ".") continue;
        if (part == "..") {
            if (!kept.empty() && kept.back() != "..") {
                kept.pop_back();
                continue;
            }
            if (absolute) continue;
        }
        kept.push_back(part);
    }
    std::string result = absolute ? "/" : "";
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i > 0) result += '/';
        result += kept[i];
    }
    return result;
}

std::string expandTildeAndStandardize(std::string_view path, const std::string& homeDirectory) {
    host::refuseNulByte(path);
    if (!path.starts_with('~')) return standardizePath(path);
    const auto slash = path.find('/');
    const std::string user(path.substr(1, slash == std::string_view::npos ? std::string_view::npos : slash - 1));
    const std::string home = homeOfUser(user, homeDirectory);
    if (home.empty()) return standardizePath(path);  // an unknown user: the text stays as it is
    std::string expanded = home;
    if (slash != std::string_view::npos) expanded += path.substr(slash);
    return standardizePath(expanded);
}

std::string resolvePath(const std::string& root, std::string_view path, bool allowEmpty) {
    host::refuseNulByte(path);
    const std::string_view trimmed = platform::UnicodeText::trimWhitespace(path);
    if (trimmed.empty()) {
        if (allowEmpty) return root;
        throw host::RPCError("path is required");
    }
    if (trimmed.starts_with('/') || trimmed.starts_with('~')) throw host::RPCError("path must be relative to root");
    std::string candidate = standardizePath(joinUnder(root, trimmed));
    // Containment compares bytes, as the file system does: another spelling of a
    // name beside the root is another folder, never the root.
    const std::string relative = relativePathBy(root, candidate, bytesEqual);
    const auto parts = components(relative);
    if (relative.starts_with("..") || relative.starts_with('/') ||
        std::find(parts.begin(), parts.end(), "..") != parts.end())
        throw host::RPCError("path is outside the project root");
    return candidate;
}

std::string resolveEditPath(const std::string& root, std::string_view path) {
    using bus::BusErrorCode;
    host::refuseNulByte(path);
    const std::string_view trimmed = platform::UnicodeText::trimWhitespace(path);
    if (trimmed.empty() || trimmed.starts_with('/') || trimmed.starts_with('~'))
        throw host::BrokerError::application("path must be a non-empty repo-relative string", BusErrorCode::invalidArgument);
    const std::string target = standardizePath(joinUnder(root, trimmed));
    const std::string base = standardizePath(root);
    const bool inside = target == base || base == "/" || target.starts_with(base + "/");
    if (!inside) throw host::BrokerError::application("path escapes workspace root", BusErrorCode::invalidArgument);
    return target;
}

std::string relativePath(std::string_view base, std::string_view target) {
    return relativePathBy(base, target, canonicallyEqual);
}

std::string replyPath(const std::string& root, const std::string& target) {
    return target == root ? std::string() : relativePath(root, target);
}

}  // namespace tamzil::files
