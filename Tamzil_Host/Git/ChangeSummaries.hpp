// The changed files of a working tree, read from git's NUL-separated listings.
#pragma once

#include "Tamzil_Host/Git/GitCommands.hpp"
#include "tamzil/v1/git/git.pb.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamzil::git {

// One changed file: status word "added", "removed", "modified" or "renamed".
struct Summary {
    std::int64_t idx = 0;
    std::string path;
    std::string status;
    std::int64_t additions = 0;
    std::int64_t deletions = 0;
    bool binary = false;
    std::optional<std::string> oldPath;
};

struct ChangeEntry {
    std::string status;
    std::string path;
    std::optional<std::string> oldPath;
    friend bool operator==(const ChangeEntry&, const ChangeEntry&) = default;
};

struct LineCounts {
    std::int64_t additions = 0;
    std::int64_t deletions = 0;
    bool binary = false;
    friend bool operator==(const LineCounts&, const LineCounts&) = default;
};

class ChangeSummaries {
public:
    // The most text one workspace diff reads and answers with, all its files together: what
    // one reply can carry. A file holding more is left out; more in all is too large a reply.
    static constexpr std::size_t replyTextLimit = 6'291'456;

    // The status word of a two-character short-status code.
    static std::string statusLabel(std::string_view code);
    static std::map<std::string, LineCounts> parseNumstat(std::string_view text);
    static std::vector<ChangeEntry> parseNameStatus(std::string_view text);
    static std::vector<ChangeEntry> parsePorcelainStatus(std::string_view text);
    // True for a path whose lower-cased extension is a known binary one.
    static bool binaryByExtension(std::string_view path);

    // Sorted by path. Paths here are relative to cwd, which may lie below the repository's
    // top: only its files are listed. An empty base compares the working tree with HEAD
    // (with nothing before the first commit). Never fails but for the budget's refusal of
    // disk work that finds a thread only past its bound, and the runner's error at a step's bound.
    static boost::asio::awaitable<std::vector<Summary>> summarize(std::filesystem::path cwd, std::string base,
                                                                  std::vector<std::string> paths,
                                                                  DiskStepBound bound = {});
    // Old paths of the renames (against base) whose new path is one of paths.
    static boost::asio::awaitable<std::vector<std::string>> renameSources(std::filesystem::path cwd, std::string base,
                                                                          std::vector<std::string> paths);
    // The name git gives a path (relative to cwd, like every path here) at base: "<base>:./<path>".
    static std::string blobSpec(const std::string& base, const std::string& path);
    // blobSpec(base, path) to the path's text at base.
    static boost::asio::awaitable<std::map<std::string, std::string>> prefetchBaseContents(
        std::filesystem::path cwd, std::string base, std::vector<std::string> paths, bool statsOnly);
    // Throws the bus's PAYLOAD_TOO_LARGE once the texts pass replyTextLimit together, and the
    // budget's refusal when the runner has a thread for the reads only past its bound; the reads
    // are one step on cwd, answered with its path at the step's bound.
    static boost::asio::awaitable<std::vector<v1::git::WorkspaceDiffFile>> buildWorkspaceDiffFiles(
        std::vector<Summary> summaries, std::filesystem::path cwd, std::string base,
        std::map<std::string, std::string> contents, bool statsOnly, DiskStepBound bound = {});

    // The working-tree text of a path relative to root; empty when it lies outside the root
    // (symbolic links included), is no regular file (a FIFO or device is never waited on),
    // holds more than maxBytes, cannot be read or is not UTF-8.
    static std::string workingTreeText(const std::filesystem::path& root, const std::string& path,
                                       std::size_t maxBytes = replyTextLimit);
};

}  // namespace tamzil::git
