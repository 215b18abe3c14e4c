// The built-in search used when no rg is found: a sorted walk of the workspace, globs, and ICU matching per line.
#pragma once

#include "Platform/SystemFacts/TimerClock.hpp"
#include "Tamzil_Host/Project/IcuRegex.hpp"
#include "tamzil/v1/search/search.pb.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamzil::project {

// Whole-search deadline of the built-in walk, the same as the rg run's.
inline constexpr std::chrono::seconds fallbackSearchDeadline{20};
// Files above this size are not searched (a file of exactly this size is).
inline constexpr std::uint64_t fallbackFileSizeLimit = 5'242'880;

// Directory names the walk never enters, at any depth.
bool isFallbackSkippedDirectory(std::string_view name);

// Relative paths of the root's regular files: hidden entries, symbolic links,
// skipped directories and names that are not UTF-8 left out; sorted by their
// Unicode scalar values after canonical composition.
std::vector<std::string> listWorkspaceFiles(const std::string& root);

// The matching lines of a text (line feeds split, one trailing carriage return
// dropped), at most maxCount of them, each with its snippet and UTF-16 ranges.
// Throws BrokerError "search timed out" when the expression runs past its time
// limit or the deadline passes.
std::vector<v1::search::TextMatch> lineMatches(std::string_view text, const IcuRegex& regex, std::size_t maxCount,
                                               std::chrono::steady_clock::time_point deadline =
                                                   std::chrono::steady_clock::time_point::max());

// Both throw BrokerError "search timed out" once the deadline has passed; it is
// checked for every path, every line, and within each long match.
v1::search::SearchResponse fallbackFilenameSearch(
    const std::string& root, const v1::search::SearchRequest& request, std::int64_t limit,
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() + fallbackSearchDeadline);
v1::search::SearchResponse fallbackContentSearch(
    const std::string& root, const v1::search::SearchRequest& request, std::int64_t limit,
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() + fallbackSearchDeadline);

// Runs the mode's search on the blocking pool and resumes the caller with its answer; a search
// that finds a pool thread only after startBy is refused (runBlockingWork).
boost::asio::awaitable<v1::search::SearchResponse> fallbackSearch(
    boost::asio::any_io_executor pool, std::string root, v1::search::SearchRequest request, std::int64_t limit,
    std::optional<platform::TimerClock::time_point> startBy = std::nullopt);

// Lower-cased text after the last "." of the last component; empty when none.
std::string lowercasedPathExtension(std::string_view path);
bool isBinaryFileExtension(std::string_view lowercasedExtension);
bool containsNulByte(std::string_view data, std::size_t count);

}  // namespace tamzil::project
