// The one-shot generator's error; its description is the reply's error text.
#pragma once

#include <exception>
#include <string>

namespace tamzil::ai {

class AiGeneratorError : public std::exception {
public:
    enum class Case { modelUnavailable, emptyPrompt, emptyOutput };

    // reason: the unavailable reason's text, for modelUnavailable.
    explicit AiGeneratorError(Case which, std::string reason = {});

    Case which() const { return case_; }
    const std::string& reason() const { return reason_; }
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    Case case_;
    std::string reason_;
    std::string description_;
};

}  // namespace tamzil::ai
