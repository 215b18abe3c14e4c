// AiGenerator: the checks before the model is asked, and the trimmed answer.
#include "Tamzil_Host/Ai/AiGenerator.hpp"

#include "Platform/Text/UnicodeText.hpp"
#include "Tamzil_Host/Ai/AiGeneratorError.hpp"
#include "Tamzil_Host/Ai/SnapshotDeadline.hpp"

namespace tamzil::ai {

using platform::UnicodeText;

AiGenerator::AiGenerator(std::shared_ptr<LanguageModel> model, std::chrono::steady_clock::duration responseTimeout)
    : model_(std::move(model)), responseTimeout_(responseTimeout) {}

LanguageModelOptions AiGenerator::makeOptions(const v1::ChatAiGenerateRequest& request) {
    LanguageModelOptions options;
    if (!request.has_options()) return options;
    options.greedy = request.options().greedy();
    if (request.options().temperature() > 0) options.temperature = static_cast<double>(request.options().temperature());
    return options;
}

boost::asio::awaitable<std::string> AiGenerator::generate(std::string instructions, std::string prompt,
                                                          LanguageModelOptions options) const {
    std::string trimmedPrompt(UnicodeText::trimWhitespaceAndNewlines(prompt));
    if (trimmedPrompt.empty()) throw AiGeneratorError(AiGeneratorError::Case::emptyPrompt);
    if (!model_->availability().available) {
        const auto again = model_->availability();
        throw AiGeneratorError(AiGeneratorError::Case::modelUnavailable, again.available ? "available" : again.reason);
    }
    const std::string trimmedInstructions(UnicodeText::trimWhitespaceAndNewlines(instructions));
    std::optional<std::string> sessionInstructions;
    if (!trimmedInstructions.empty()) sessionInstructions = trimmedInstructions;
    const std::string answer = co_await respondWithin(*model_, std::move(sessionInstructions), std::move(trimmedPrompt),
                                                      options, responseTimeout_);
    std::string text(UnicodeText::trimWhitespaceAndNewlines(answer));
    if (text.empty()) throw AiGeneratorError(AiGeneratorError::Case::emptyOutput);
    co_return text;
}

}  // namespace tamzil::ai
