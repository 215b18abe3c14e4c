// Waits on the language model bounded in time, so a hung model cannot hold a generation
// (and the one-generation slot) or a request until the host restarts.
#pragma once

#include "Tamzil_Host/Ai/LanguageModel.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <stdexcept>

namespace tamzil::ai {

class GenerationTimedOut : public std::runtime_error {
public:
    GenerationTimedOut() : std::runtime_error("generation timed out") {}
};

// The next snapshot, or GenerationTimedOut when none comes within the limit.
boost::asio::awaitable<std::optional<std::string>> nextSnapshotWithin(LanguageModelSnapshots& snapshots,
                                                                      std::chrono::steady_clock::duration limit);

// The model's whole answer, or GenerationTimedOut when it takes longer than the limit.
boost::asio::awaitable<std::string> respondWithin(LanguageModel& model, std::optional<std::string> instructions,
                                                  std::string prompt, LanguageModelOptions options,
                                                  std::chrono::steady_clock::duration limit);

}  // namespace tamzil::ai
