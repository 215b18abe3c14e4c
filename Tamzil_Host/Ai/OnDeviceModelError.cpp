// OnDeviceModelError: the descriptions and wire codes of each case.
#include "Tamzil_Host/Ai/OnDeviceModelError.hpp"

namespace tamzil::ai {

OnDeviceModelError::OnDeviceModelError(Case which, std::string payload)
    : case_(which), description_(describe(which, payload)) {}

std::string OnDeviceModelError::describe(Case which, const std::string& payload) {
    switch (which) {
        case Case::unknownModel: return "Unknown on-device model: " + payload;
        case Case::modelNotInstalled: return "Model is not installed: " + payload;
        case Case::modelUnavailable: return "On-device model unavailable (" + payload + ")";
        case Case::modelBusy: return "Model is currently in use";
        case Case::systemModelCannotBeDeleted: return "Apple's system model cannot be deleted";
        case Case::missingGenerationID: return "Missing generation_id";
        case Case::generationIDConflict: return "generation_id already belongs to another request";
        case Case::emptyPrompt: return "No prompt messages were provided";
        case Case::toolsUnsupported: return "This model does not support Tamzil tool calls";
        case Case::invalidMessageRole: return "A message has no valid role";
        case Case::invalidToolSchema: return "A tool has an invalid JSON schema";
        case Case::invalidToolChoice: return "The named tool choice is missing or ambiguous";
    }
    return {};
}

std::string OnDeviceModelError::wireCode() const {
    switch (case_) {
        case Case::unknownModel: return "unknown_model";
        case Case::modelNotInstalled: return "model_not_installed";
        case Case::modelUnavailable: return "model_unavailable";
        case Case::modelBusy: return "model_busy";
        case Case::systemModelCannotBeDeleted: return "system_model";
        case Case::missingGenerationID: return "missing_generation_id";
        case Case::generationIDConflict: return "generation_id_conflict";
        case Case::emptyPrompt: return "empty_prompt";
        case Case::toolsUnsupported: return "tools_unsupported";
        case Case::invalidMessageRole: return "invalid_message_role";
        case Case::invalidToolSchema: return "invalid_tool_schema";
        case Case::invalidToolChoice: return "invalid_tool_choice";
    }
    return "generation_failed";
}

}  // namespace tamzil::ai
