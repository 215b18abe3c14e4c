// The on-device language model as the ai family uses it: availability, a one-shot
// answer and a stream of cumulative snapshots. Cancellation is Asio's: a cancelled
// task's pending respond or next ends with a cancellation error.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tamzil::ai {

struct LanguageModelAvailability {
    bool available = false;
    // The platform's name of the reason when unavailable.
    std::string reason;

    // The platform's text of the availability value itself.
    std::string description() const { return available ? "available" : "unavailable(" + reason + ")"; }
};

// What a session is asked to generate with; every unset value is the platform's default.
struct LanguageModelOptions {
    bool greedy = false;
    std::optional<double> temperature;
    std::optional<std::uint32_t> maximumResponseTokens;
};

// One streamed response: each snapshot holds the whole text generated so far.
class LanguageModelSnapshots {
public:
    virtual ~LanguageModelSnapshots() = default;
    // The next snapshot, or nothing once the response is complete; throws the platform's error.
    virtual boost::asio::awaitable<std::optional<std::string>> next() = 0;
};

class LanguageModel {
public:
    virtual ~LanguageModel() = default;

    virtual LanguageModelAvailability availability() const = 0;
    // A new session (no tools; instructions when given) answering the prompt whole.
    virtual boost::asio::awaitable<std::string> respond(std::optional<std::string> instructions, std::string prompt,
                                                        LanguageModelOptions options) = 0;
    // A new session (no tools; instructions when given) streaming its answer to the prompt.
    virtual std::unique_ptr<LanguageModelSnapshots> streamResponse(std::optional<std::string> instructions,
                                                                   std::string prompt, LanguageModelOptions options) = 0;
};

}  // namespace tamzil::ai
