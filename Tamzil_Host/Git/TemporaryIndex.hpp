// A private copy of a repository's index, so diffs can count untracked files without staging them.
#pragma once

#include "Tamzil_Host/Git/GitCommands.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tamzil::git {

class TemporaryIndex {
public:
    static constexpr const char* folderPrefix = "tamzil-git-index-";
    // Above this many untracked files the copy is skipped and they are not line-counted.
    static constexpr std::size_t untrackedLimit = 2000;

    struct Copy {
        std::filesystem::path dir;
        std::string indexPath;
        // The host's environment with GIT_INDEX_FILE pointing at the copy.
        Environment environment() const;
    };

    struct Numstat {
        std::string text;
        bool untrackedIncluded = true;
        // Set when git could not produce the numstat at all.
        std::optional<std::string> failure;
    };

    // Throws BrokerError or std::filesystem::filesystem_error, the budget's refusal when the
    // copy finds a runner thread only past its bound, and the runner's error naming the index
    // when its disk does not answer within the step's bound.
    static boost::asio::awaitable<Copy> make(std::filesystem::path root, DiskStepBound bound = {});
    // Never fails; blocks on the disk.
    static void remove(const Copy& copy);
    // remove in a step of the bound's runner, whatever bound the request had on its start.
    static boost::asio::awaitable<void> discard(Copy copy, DiskStepBound bound);

    // "diff --numstat -z --relative <revisionArgs> [-- paths]" with the untracked files
    // marked intent-to-add in a private copy of the index. Throws only the budget's refusal
    // of a copy that found a thread only past its bound.
    static boost::asio::awaitable<Numstat> numstatIncludingUntracked(std::filesystem::path root, Arguments revisionArgs,
                                                                     std::optional<std::vector<std::string>> untracked,
                                                                     std::vector<std::string> paths,
                                                                     DiskStepBound bound = {});

private:
    static boost::asio::awaitable<Numstat> plainNumstat(std::filesystem::path root, Arguments command,
                                                        bool untrackedIncluded);
};

}  // namespace tamzil::git
