// AiGeneratorError: the fixed descriptions.
#include "Tamzil_Host/Ai/AiGeneratorError.hpp"

namespace tamzil::ai {

namespace {

std::string aiGeneratorDescription(AiGeneratorError::Case which, const std::string& reason) {
    switch (which) {
        case AiGeneratorError::Case::modelUnavailable: return "Apple Intelligence unavailable (" + reason + ").";
        case AiGeneratorError::Case::emptyPrompt: return "Empty prompt.";
        case AiGeneratorError::Case::emptyOutput: return "Model returned no text.";
    }
    return {};
}

}  // namespace

AiGeneratorError::AiGeneratorError(Case which, std::string reason)
    : case_(which), reason_(std::move(reason)), description_(aiGeneratorDescription(case_, reason_)) {}

}  // namespace tamzil::ai
