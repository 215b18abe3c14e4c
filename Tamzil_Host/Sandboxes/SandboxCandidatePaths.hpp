// The first of a list of candidate paths that exists (or is a folder), each looked at in a bounded step of the disk-work runner.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>
#include <vector>

namespace tamzil::host {

class DiskWorkRunner;

class SandboxCandidatePaths {
public:
    enum class Wanted { entry, folder };
    // How long the look at one candidate may take before its call is answered with the candidate's path.
    static constexpr std::chrono::milliseconds lookBound{10'000};

    // The first candidate that is what is wanted, empty when none is; empty candidates are skipped
    // unlooked. Each is looked at in its own step: one whose disk does not answer fails the call at
    // lookBound with the runner's error that names it.
    static boost::asio::awaitable<std::string> first(DiskWorkRunner& runner, std::vector<std::string> candidates,
                                                     Wanted wanted);
    // Whether the candidate is what is wanted, in place (blocking).
    static bool holds(const std::string& candidate, Wanted wanted);
    // The candidate's path as a step names it: absolute, standardized.
    static std::string stepPath(const std::string& candidate);
};

}  // namespace tamzil::host
