// The model manager's error: a fixed description (its message) and a wire code (what a failure event carries).
#pragma once

#include <exception>
#include <string>

namespace tamzil::ai {

class OnDeviceModelError : public std::exception {
public:
    enum class Case {
        unknownModel,
        modelNotInstalled,
        modelUnavailable,
        modelBusy,
        systemModelCannotBeDeleted,
        missingGenerationID,
        generationIDConflict,
        emptyPrompt,
        toolsUnsupported,
        invalidMessageRole,
        invalidToolSchema,
        invalidToolChoice,
    };

    // payload: the model id of unknownModel and modelNotInstalled, the text of modelUnavailable.
    explicit OnDeviceModelError(Case which, std::string payload = {});

    Case which() const { return case_; }
    const std::string& description() const { return description_; }
    std::string wireCode() const;
    const char* what() const noexcept override { return description_.c_str(); }

private:
    static std::string describe(Case which, const std::string& payload);

    Case case_;
    std::string description_;
};

}  // namespace tamzil::ai
