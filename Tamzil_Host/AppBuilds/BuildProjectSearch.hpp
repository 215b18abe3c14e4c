// The bounded find(1) run both project discoveries share: pruned folder names, a depth, a record cap, 2 s.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tamzil::host {

class BuildProjectSearch {
public:
    // One "-name '<name>' -prune -o" clause per name, quotes in names escaped for the shell.
    static std::vector<std::string> findPruneClauses(const std::vector<std::string>& names);
    // "find '<root>' [-maxdepth N ]<clauses> \\\n  <rest>": the command text given to /bin/sh -c.
    // The rest prints NUL-terminated paths (-print0 | head -z), so no file name can split one.
    static std::string command(const std::filesystem::path& root, std::optional<int> maxDepth,
                               const std::vector<std::string>& prunedNames, const std::string& rest);
    // The NUL-terminated paths of the output that lie below the root, in order.
    static std::vector<std::string> pathsUnder(const std::string& output, const std::filesystem::path& root);
    // Runs the command through /bin/sh, in a process group of its own that the 2 s limit ends
    // as a whole; the paths it printed below the root (also of a run cut by the limit).
    static boost::asio::awaitable<std::vector<std::string>> run(std::string command, std::filesystem::path root);
};

}  // namespace tamzil::host
