// Rate-limit reset credits: listed and redeemed through a short-lived Codex app-server.
#pragma once

#include "Tamzil_Host/Agents/Credentials/AgentCredentialsService.hpp"
#include "Tamzil_Host/Processes/BlockingWork.hpp"
#include "Tamzil_Host/Processes/ChildProcessEnvironment.hpp"

#include "tamzil/v1/agent/agent.pb.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>

namespace tamzil::agents {

// The credentials service's reset-credit operations. Only Codex has such
// credits; each question starts its own app-server process, without
// OPENAI_API_KEY when Codex has its own login here.
class AgentResetCreditService {
public:
    static constexpr std::chrono::seconds callLimit{15};
    static constexpr const char* readMethod = "account/rateLimits/read";
    static constexpr const char* consumeMethod = "account/rateLimitResetCredit/consume";

    struct Dependencies {
        // Where the local-login decision reads its files.
        boost::asio::any_io_executor blocking;
        std::shared_ptr<const AgentCredentialsService> credentials;
        // The environment the app-server starts from.
        std::function<host::EnvironmentMap()> childEnvironment = [] { return host::childProcessEnvironment(); };
    };

    explicit AgentResetCreditService(Dependencies dependencies);

    // "codex" alone.
    static const std::set<std::string, std::less<>>& supportedProviders();

    // One record per asked provider (blanks trimmed, empty ones dropped; codex
    // alone for none), in order. Fails only with the budget's refusal, when the
    // blocking executor is reached past startBy (the request's queue bound).
    boost::asio::awaitable<v1::agent::AgentResetCreditsResponse> resetCredits(
        v1::agent::AgentResetCreditsRequest request, host::WorkStartBy startBy = std::nullopt) const;
    // Codex's record: live credits, or why there are none. Fails only as resetCredits does.
    boost::asio::awaitable<v1::agent::AgentResetCredits> codexResetCredits(host::WorkStartBy startBy = std::nullopt) const;
    // Redeems one Codex credit; throws for other providers, for a failed call and past startBy.
    boost::asio::awaitable<v1::agent::AgentResetResponse> consumeResetCredit(v1::agent::AgentResetRequest request,
                                                                              host::WorkStartBy startBy = std::nullopt) const;

    // The record of a successful read.
    static v1::agent::AgentResetCredits creditsOfResult(const nlohmann::json& result);
    // The outcome a consume result names, normalised.
    static std::string outcomeOfResult(const nlohmann::json& result);
    static std::string normalizedOutcome(const std::string& raw);

private:
    static boost::asio::awaitable<nlohmann::json> callCodex(host::EnvironmentMap environment, std::string method,
                                                            nlohmann::json params);
    boost::asio::awaitable<host::EnvironmentMap> codexEnvironment(host::WorkStartBy startBy) const;
    host::EnvironmentMap codexEnvironmentHere() const;

    Dependencies dependencies_;
};

}  // namespace tamzil::agents
