// The Linux build's language model: Linux has no system language model and the host
// fetches no model weights, so the model always reports the device as not eligible.
#pragma once

#include "Tamzil_Host/Ai/LanguageModel.hpp"

namespace tamzil::ai {

class UnavailableLanguageModel final : public LanguageModel {
public:
    static constexpr const char* reason = "deviceNotEligible";

    LanguageModelAvailability availability() const override;
    boost::asio::awaitable<std::string> respond(std::optional<std::string> instructions, std::string prompt,
                                                LanguageModelOptions options) override;
    std::unique_ptr<LanguageModelSnapshots> streamResponse(std::optional<std::string> instructions, std::string prompt,
                                                           LanguageModelOptions options) override;
};

}  // namespace tamzil::ai
