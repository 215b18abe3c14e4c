// The look at candidate paths one bounded step each.
#include "Tamzil_Host/Sandboxes/SandboxCandidatePaths.hpp"

#include "Tamzil_Host/Processes/DiskWorkRunner.hpp"

#include <filesystem>
#include <system_error>

namespace tamzil::host {

bool SandboxCandidatePaths::holds(const std::string& candidate, Wanted wanted) {
    std::error_code error;
    if (candidate.empty()) return false;
    if (wanted == Wanted::folder) return std::filesystem::is_directory(candidate, error);
    return std::filesystem::exists(candidate, error);
}

std::string SandboxCandidatePaths::stepPath(const std::string& candidate) {
    std::filesystem::path path(candidate);
    // A relative candidate is looked up from the host's working folder, as the system would.
    if (!path.is_absolute()) {
        std::error_code error;
        path = std::filesystem::absolute(path, error);
    }
    std::string text = path.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

boost::asio::awaitable<std::string> SandboxCandidatePaths::first(DiskWorkRunner& runner, std::vector<std::string> candidates,
                                                                 Wanted wanted) {
    for (auto& candidate : candidates) {
        if (candidate.empty()) continue;
        DiskStep step{stepPath(candidate), candidate, lookBound};
        auto look = [candidate, wanted] { return holds(candidate, wanted); };
        const bool found = co_await runner.run(std::move(step), std::move(look));
        if (found) co_return candidate;
    }
    co_return std::string();
}

}  // namespace tamzil::host
