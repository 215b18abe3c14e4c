// GitWatcher: branch looks through the git service and the record of the last branch per root.
#include "Tamzil_Host/Watchers/GitWatcher.hpp"

#include "Tamzil_Host/Git/GitService.hpp"

#include <stdexcept>

namespace tamzil::watchers {

boost::asio::awaitable<v1::git::InfoResponse> GitWatcher::fetchInfo(v1::Workspace workspace) {
    if (!git_) throw std::runtime_error("git service unavailable");
    v1::git::InfoRequest request;
    *request.mutable_workspace() = std::move(workspace);
    auto info = co_await git_->gitInfo(std::move(request));
    co_return info;
}

boost::asio::awaitable<std::string> GitWatcher::fetchBranch(v1::Workspace workspace) {
    const auto info = co_await fetchInfo(std::move(workspace));
    co_return info.branch();
}

boost::asio::awaitable<void> GitWatcher::prime(std::string root, v1::Workspace workspace) {
    std::string branch;
    try {
        branch = co_await fetchBranch(std::move(workspace));
    } catch (const std::exception&) {
        branch.clear();  // a failed look is recorded as no branch
    }
    std::lock_guard guard(lock_);
    lastBranch_[root] = branch;
}

boost::asio::awaitable<std::optional<v1::git::InfoResponse>> GitWatcher::checkBranchChange(std::string root,
                                                                                           v1::Workspace workspace) {
    std::optional<v1::git::InfoResponse> info;
    try {
        info = co_await fetchInfo(std::move(workspace));
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
    if (!recordBranch(root, info->branch())) co_return std::nullopt;
    co_return info;
}

bool GitWatcher::recordBranch(const std::string& root, const std::string& branch) {
    std::lock_guard guard(lock_);
    const auto found = lastBranch_.find(root);
    if (found != lastBranch_.end() && found->second == branch) return false;
    const bool hadOne = found != lastBranch_.end();
    lastBranch_[root] = branch;
    return hadOne;
}

void GitWatcher::forget(const std::string& root) {
    std::lock_guard guard(lock_);
    lastBranch_.erase(root);
}

std::optional<std::string> GitWatcher::lastBranch(const std::string& root) {
    std::lock_guard guard(lock_);
    const auto found = lastBranch_.find(root);
    if (found == lastBranch_.end()) return std::nullopt;
    return found->second;
}

}  // namespace tamzil::watchers
