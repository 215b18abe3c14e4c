// The extension sets, the NUL sniff and the skipped folder names.
#include "Tamzil_Host/Files/FileKinds.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace tamzil::files {

namespace {

// Sorted, so that a lookup is a binary search over constant data.
constexpr std::array<std::string_view, 57> binaryExtensions = {
    "7z",   "aac",  "avi",   "avif",    "bmp",    "bz2",   "class", "db",      "dll",  "doc",  "docx", "ds_store",
    "dylib", "eot", "exe",   "flac",    "gif",    "gz",    "heic",  "ico",     "jar",  "jpeg", "jpg",  "key",
    "m4a",  "mkv",  "mov",   "mp3",     "mp4",    "numbers", "o",   "obj",     "ogg",  "otf",  "pages", "pdf",
    "png",  "ppt",  "pptx",  "rar",     "so",     "sqlite", "sqlite3", "tar",  "tgz",  "tiff", "ttf",  "wasm",
    "wav",  "webm", "webp",  "woff",    "woff2",  "xls",   "xlsx",  "xz",      "zip",
};

constexpr std::array<std::string_view, 56> textExtensions = {
    "bash", "c",     "cc",     "cfg",      "cjs",  "conf", "cpp",          "css",        "dockerfile", "editorconfig",
    "env",  "eslintrc", "fish", "gitattributes", "gitignore", "go", "gql",  "graphql",    "h",          "hpp",
    "htm",  "html",  "ini",    "java",     "js",   "json", "jsonc",        "jsx",        "kt",         "kts",
    "less", "lock",  "log",    "m",        "markdown", "md", "mjs",        "mm",         "npmrc",      "prettierrc",
    "py",   "rb",    "rs",     "sass",     "scss", "sh",   "sql",          "swift",      "toml",       "ts",
    "tsx",  "txt",   "xml",    "yaml",     "yml",  "zsh",
};

constexpr std::array<std::string_view, 19> skippedNames = {
    ".build", ".cache", ".git", ".gradle", ".next", ".pnpm-store", ".swiftpm", ".turbo", ".venv", "DerivedData",
    "Pods",   "build",  "coverage", "dist", "logs", "node_modules", "out",     "target", "vendor",
};

template <std::size_t N>
constexpr bool isSorted(const std::array<std::string_view, N>& values) {
    for (std::size_t i = 1; i < N; ++i)
        if (!(values[i - 1] < values[i])) return false;
    return true;
}
static_assert(isSorted(binaryExtensions) && isSorted(textExtensions) && isSorted(skippedNames));

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& values, std::string_view value) {
    return std::binary_search(values.begin(), values.end(), value);
}

}  // namespace

std::string lowercasedPathExtension(std::string_view path) {
    const auto dot = path.rfind('.');
    if (dot == std::string_view::npos || dot + 1 == path.size()) return {};
    const auto slash = path.rfind('/');
    if (slash != std::string_view::npos && slash > dot) return {};
    std::string extension(path.substr(dot + 1));
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return extension;
}

ExtensionVerdict binaryByExtension(std::string_view path) {
    const std::string extension = lowercasedPathExtension(path);
    if (extension.empty()) return ExtensionVerdict::unknown;
    if (contains(binaryExtensions, extension)) return ExtensionVerdict::binary;
    if (contains(textExtensions, extension)) return ExtensionVerdict::text;
    return ExtensionVerdict::unknown;
}

bool containsNulByte(std::string_view data, std::size_t limit) {
    return data.substr(0, std::min(limit, data.size())).find('\0') != std::string_view::npos;
}

bool isBinaryContent(std::string_view path, std::string_view data) {
    switch (binaryByExtension(path)) {
        case ExtensionVerdict::binary: return true;
        case ExtensionVerdict::text: return false;
        case ExtensionVerdict::unknown: break;
    }
    return containsNulByte(data);
}

bool isSkippedDirectoryName(std::string_view name) { return contains(skippedNames, name); }

}  // namespace tamzil::files
