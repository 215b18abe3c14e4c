// The bounded find(1) run both project discoveries share: pruned folder names, a depth, a line cap, 2 s.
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
    static std::string command(const std::filesystem::path& root, std::optional<int> maxDepth,
                               const std::vector<std::string>& prunedNames, const std::string& rest);
    // Runs the command through /bin/sh with a 2 s limit; the non-empty output lines
    // (also of a run cut by the limit), nothing when it printed nothing.
    static boost::asio::awaitable<std::vector<std::string>> run(std::string command);
};

}  // namespace tamzil::host
