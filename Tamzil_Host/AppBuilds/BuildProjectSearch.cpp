// BuildProjectSearch: the shell pipeline built from quoted words, run through the process runner.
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

boost::asio::awaitable<std::vector<std::string>> BuildProjectSearch::run(std::string command) {
    ProcessRunner::Options options;
    options.timeout = std::chrono::milliseconds(2'000);
    options.reportStartFailure = true;
    std::vector<std::string> commandArgs;
    commandArgs.push_back("-c");
    commandArgs.push_back(std::move(command));
    const ProcessRunnerResult result = co_await ProcessRunner::run("/bin/sh", std::move(commandArgs), std::move(options));
    std::vector<std::string> lines;
    std::size_t start = 0;
    const std::string& out = result.stdout;
    while (start < out.size()) {
        const auto end = out.find('\n', start);
        const auto stop = end == std::string::npos ? out.size() : end;
        if (stop > start) lines.push_back(out.substr(start, stop - start));
        start = stop + 1;
    }
    co_return lines;
}

}  // namespace tamzil::host
