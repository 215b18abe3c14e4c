// Whether a file is binary or text, from its extension or its first bytes, and the folders walks never enter.
#pragma once

#include <string>
#include <string_view>

namespace tamzil::files {

enum class ExtensionVerdict { binary, text, unknown };

// Every caller sniffs this many leading bytes for a NUL.
inline constexpr std::size_t nulSniffLimit = 8'192;

// The lower-cased extension of the last path component ("" when it has none;
// a leading dot counts, so ".env" gives "env").
std::string lowercasedPathExtension(std::string_view path);

ExtensionVerdict binaryByExtension(std::string_view path);

// True when a zero byte occurs among the first `limit` bytes.
bool containsNulByte(std::string_view data, std::size_t limit = nulSniffLimit);

// The extension verdict, or for an unknown extension a NUL among the first bytes.
bool isBinaryContent(std::string_view path, std::string_view data);

// Build, dependency and cache folder names (exact, case-sensitive).
bool isSkippedDirectoryName(std::string_view name);

}  // namespace tamzil::files
