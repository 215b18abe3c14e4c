// BuildProjectSearch: the shell pipeline built from quoted words, run in a process group of its own.
#include "Tamzil_Host/AppBuilds/BuildProjectSearch.hpp"

#include "Tamzil_Host/Processes/ProcessRunner.hpp"
#include "Tamzil_Host/Processes/ShellQuoting.hpp"

namespace tamzil::host {

std::vector<std::string> BuildProjectSearch::findPruneClauses(const std::vector<std::string>& names) {
    std::vector<std::string> clauses;
    clauses.reserve(names.size());
    for (const auto& name : names) clauses.push_back("-name " + shellSingleQuoted(name) + " -prune -o");
    return clauses;
}

std::string BuildProjectSearch::command(const std::filesystem::path& root, std::optional<int> maxDepth,
                                        const std::vector<std::string>& prunedNames, const std::string& rest) {
    std::string text = "find " + shellSingleQuoted(root.string()) + " ";
    if (maxDepth) text += "-maxdepth " + std::to_string(*maxDepth) + " ";
    const auto clauses = findPruneClauses(prunedNames);
    for (std::size_t i = 0; i < clauses.size(); ++i) text += (i == 0 ? "" : " ") + clauses[i];
    return text + " \\\n  " + rest;
}

std::vector<std::string> BuildProjectSearch::pathsUnder(const std::string& output, const std::filesystem::path& root) {
    // find prints the starting point as it was given, without its trailing slashes.
    std::string prefix = root.string();
    while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
    if (prefix != "/") prefix += '/';
    std::vector<std::string> paths;
    std::size_t start = 0;
    while (start < output.size()) {
        const auto end = output.find('\0', start);
        const auto stop = end == std::string::npos ? output.size() : end;
        // A record cut by the time limit has no terminating NUL and may be a partial path.
        if (end == std::string::npos) break;
        std::string path = output.substr(start, stop - start);
        if (path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0) paths.push_back(std::move(path));
        start = stop + 1;
    }
    return paths;
}

boost::asio::awaitable<std::vector<std::string>> BuildProjectSearch::run(std::string command, std::filesystem::path root) {
    ProcessRunner::Options options;
    options.timeout = std::chrono::milliseconds(2'000);
    options.reportStartFailure = true;
    // find and head are ended with the shell: a search cut by the limit walks no further.
    options.newProcessGroup = true;
    std::vector<std::string> commandArgs;
    commandArgs.push_back("-c");
    commandArgs.push_back(std::move(command));
    const ProcessRunnerResult result = co_await ProcessRunner::run("/bin/sh", std::move(commandArgs), std::move(options));
    co_return pathsUnder(result.stdout, root);
}

}  // namespace tamzil::host
