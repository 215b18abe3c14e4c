// The branch last seen in each watched root, so that only a real change of branch is pushed.
#pragma once

#include "tamzil/v1/git/git.pb.h"

#include <boost/asio/awaitable.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tamzil::git {
class GitService;
}

namespace tamzil::watchers {

class GitWatcher {
public:
    // Without a git service every branch reads as a failed look.
    explicit GitWatcher(std::shared_ptr<git::GitService> git) : git_(std::move(git)) {}

    // Records the root's current branch ("" when the look fails).
    boost::asio::awaitable<void> prime(std::string root, v1::Workspace workspace);
    // The repository info when the root's branch changed since it was last recorded.
    boost::asio::awaitable<std::optional<v1::git::InfoResponse>> checkBranchChange(std::string root,
                                                                                   v1::Workspace workspace);
    // Stores the branch; true when it differs from one recorded before.
    bool recordBranch(const std::string& root, const std::string& branch);
    boost::asio::awaitable<std::string> fetchBranch(v1::Workspace workspace);
    boost::asio::awaitable<v1::git::InfoResponse> fetchInfo(v1::Workspace workspace);
    void forget(const std::string& root);
    std::optional<std::string> lastBranch(const std::string& root);

private:
    std::shared_ptr<git::GitService> git_;
    std::mutex lock_;
    std::map<std::string, std::string> lastBranch_;
};

}  // namespace tamzil::watchers
