// Reads the texts of many blobs through one "git cat-file --batch" process.
#pragma once

#include "Tamzil_Host/Processes/ProcessRunner.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tamzil::git {

class BlobBatchReader {
public:
    static constexpr std::chrono::seconds deadline{30};
    // The most of git's answer stream kept: what one reply can carry and the answers' header
    // lines. A blob past it, and every answer after it, is absent, as a missing one is.
    static const std::size_t answerLimit;

    // Spec ("<rev>:<path>") to text; missing and non-UTF-8 blobs are absent.
    // Blocking; throws std::system_error when git cannot be started.
    static std::map<std::string, std::string> read(const std::filesystem::path& root, const std::vector<std::string>& specs);
    // The same, git's end awaited without holding a thread; never fails (the empty map instead).
    static boost::asio::awaitable<std::map<std::string, std::string>> readAsync(std::filesystem::path root,
                                                                                std::vector<std::string> specs);

    // Splits git's answer stream into texts, one answer per requested object, in order.
    static std::map<std::string, std::string> splitAnswers(std::string_view output, const std::vector<std::string>& specs);

private:
    static std::vector<std::string> askable(const std::vector<std::string>& specs);
    // The run's options: the asked names, one a line, as standard input.
    static host::ProcessRunner::Options options(const std::filesystem::path& root, const std::vector<std::string>& asked);
};

}  // namespace tamzil::git
