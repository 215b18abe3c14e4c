// Small pieces the git family's handlers share: trimming, counts, request path checks.
#pragma once

#include "Tamzil_Host/Git/GitCommands.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tamzil::git {

// Blanks and TABs off both ends; line breaks stay.
std::string trimBlanks(std::string_view text);
// "<a> <b>" of "rev-list --left-right --count": exactly two 32-bit fields or nothing.
std::optional<std::pair<std::int32_t, std::int32_t>> leftRightCounts(std::string_view text);
// git said the folder is no repository (as opposed to git failing).
bool notARepository(const ProcessRunnerResult& result);
// git's words for a folder outside any repository, in either spelling it uses.
bool mentionsNoRepository(std::string_view text);
// Trimmed (or raw) output, the empty text when the command fails.
boost::asio::awaitable<std::string> outputOrEmpty(Arguments args, std::filesystem::path cwd, bool raw = false);
// Trimmed output with the given environment, the empty text when the command fails.
boost::asio::awaitable<std::string> outputOrEmptyWith(Arguments args, std::filesystem::path cwd, Environment env);
// "HEAD", or the empty tree while the repository has no commit yet, so that a
// fresh repository's changes compare with nothing instead of failing.
boost::asio::awaitable<std::string> headOrEmptyTree(std::filesystem::path cwd);
// Request paths as git may see them: relative, inside the workspace. Throws
// BrokerError INVALID_ARGUMENT naming the first that is not.
void checkRequestPaths(const std::filesystem::path& root, const std::vector<std::string>& paths);
// Not empty, no "/", not "." or "..".
bool isSinglePathComponent(std::string_view name);
// Throws INVALID_ARGUMENT when a name git would read as an option.
void refuseOptionLike(std::string_view value, std::string_view field);
// Throws INVALID_ARGUMENT when a name git would read as a refspec ("src:dst", "+forced"):
// a fetch of one writes refs the caller never named.
void refuseRefspec(std::string_view value, std::string_view field);

// Throws BrokerError INVALID_ARGUMENT with the message.
[[noreturn]] void invalidRequest(std::string message);

// A name as git wrote it, made fit for a string field: ill-formed UTF-8 becomes U+FFFD.
std::string shownName(std::string_view bytes);

// A count as the 32-bit field the wire carries, clamped at its ends.
std::int32_t clampedToInt32(std::int64_t value);

// The folders in folder whose names do not start with "."; none when it cannot be read.
std::vector<std::filesystem::path> visibleFolders(const std::filesystem::path& folder);

}  // namespace tamzil::git
