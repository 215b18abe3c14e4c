// One-shot text generation with the on-device model: trimmed prompt and instructions in, trimmed text out.
#pragma once

#include "Tamzil_Host/Ai/LanguageModel.hpp"
#include "tamzil/v1/chat.pb.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>

namespace tamzil::ai {

class AiGenerator {
public:
    AiGenerator(std::shared_ptr<LanguageModel> model, std::chrono::steady_clock::duration responseTimeout);

    // Greedy sampling when asked; a temperature only above 0; no token limit.
    static LanguageModelOptions makeOptions(const v1::ChatAiGenerateRequest& request);

    // Throws AiGeneratorError, GenerationTimedOut or the model's own error.
    boost::asio::awaitable<std::string> generate(std::string instructions, std::string prompt,
                                                 LanguageModelOptions options) const;

private:
    std::shared_ptr<LanguageModel> model_;
    std::chrono::steady_clock::duration responseTimeout_;
};

}  // namespace tamzil::ai
