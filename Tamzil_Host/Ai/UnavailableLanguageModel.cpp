// UnavailableLanguageModel: callers check availability first; a session asked anyway fails.
#include "Tamzil_Host/Ai/UnavailableLanguageModel.hpp"

#include <stdexcept>

namespace tamzil::ai {

namespace {

class UnavailableModelSnapshots final : public LanguageModelSnapshots {
public:
    boost::asio::awaitable<std::optional<std::string>> next() override {
        throw std::runtime_error(std::string("language model unavailable: ") + UnavailableLanguageModel::reason);
        co_return std::nullopt;
    }
};

}  // namespace

LanguageModelAvailability UnavailableLanguageModel::availability() const { return {false, reason}; }

boost::asio::awaitable<std::string> UnavailableLanguageModel::respond(std::optional<std::string>, std::string,
                                                                      LanguageModelOptions) {
    throw std::runtime_error(std::string("language model unavailable: ") + reason);
    co_return std::string();
}

std::unique_ptr<LanguageModelSnapshots> UnavailableLanguageModel::streamResponse(std::optional<std::string>, std::string,
                                                                                 LanguageModelOptions) {
    return std::make_unique<UnavailableModelSnapshots>();
}

}  // namespace tamzil::ai
