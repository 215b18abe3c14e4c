// AgentResetCreditService: the Codex account's reset credits, read and redeemed.
#include "Tamzil_Host/Agents/Family/AgentResetCreditService.hpp"

#include "Platform/Crypto/SecureRandom.hpp"
#include "Tamzil_Host/Agents/AppServer/CodexAppServerClient.hpp"
#include "Tamzil_Host/Agents/AppServer/CodexLineCodec.hpp"
#include "Tamzil_Host/Agents/Usage/AgentUsageService.hpp"
#include "Tamzil_Host/BusDispatch/BrokerError.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <map>
#include <string_view>

namespace tamzil::agents {

namespace asio = boost::asio;

namespace {

std::string trimmedBlanks(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return std::string(text.substr(first, text.find_last_not_of(" \t") - first + 1));
}

std::string textMember(const nlohmann::json& object, const char* member) {
    const auto found = object.find(member);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

std::optional<std::int64_t> integerMember(const nlohmann::json& object, const char* member) {
    const auto found = object.find(member);
    if (found == object.end()) return std::nullopt;
    return drivers::CodexLineCodec::integerValue(*found);
}

v1::agent::AgentResetCredit creditOf(const nlohmann::json& element) {
    v1::agent::AgentResetCredit credit;
    credit.set_id(textMember(element, "id"));
    credit.set_title(textMember(element, "title"));
    credit.set_description(textMember(element, "description"));
    credit.set_status(textMember(element, "status"));
    credit.set_reset_type(textMember(element, "resetType"));
    credit.set_granted_at(integerMember(element, "grantedAt").value_or(0));
    credit.set_expires_at(integerMember(element, "expiresAt").value_or(0));
    return credit;
}

v1::agent::AgentResetCredits withoutCredits(std::string agentId, std::string detail) {
    v1::agent::AgentResetCredits record;
    record.set_agent_id(std::move(agentId));
    record.set_available(false);
    record.set_available_count(0);
    record.set_detail(std::move(detail));
    return record;
}

// The first non-empty text among outcome, type and status.
std::string namedOutcome(const nlohmann::json& result) {
    for (const char* member : {"outcome", "type", "status"})
        if (auto text = textMember(result, member); !text.empty()) return text;
    return {};
}

host::BrokerError unsupportedReset(const std::string& provider) {
    const std::string name = provider.empty() ? "agent" : provider;
    return host::BrokerError::application(name + " does not support rate-limit resets", bus::BusErrorCode::unsupported);
}

}  // namespace

AgentResetCreditService::AgentResetCreditService(Dependencies dependencies) : dependencies_(std::move(dependencies)) {}

const std::set<std::string, std::less<>>& AgentResetCreditService::supportedProviders() {
    static const std::set<std::string, std::less<>> providers = {"codex"};
    return providers;
}

asio::awaitable<v1::agent::AgentResetCreditsResponse> AgentResetCreditService::resetCredits(
    v1::agent::AgentResetCreditsRequest request, host::WorkStartBy startBy) const {
    std::vector<std::string> ids;
    for (const auto& each : request.agent_ids())
        if (auto id = trimmedBlanks(each); !id.empty()) ids.push_back(std::move(id));
    if (ids.empty()) ids.assign(supportedProviders().begin(), supportedProviders().end());
    v1::agent::AgentResetCreditsResponse response;
    for (const auto& id : ids) {
        if (id == "codex") {
            v1::agent::AgentResetCredits codex = co_await codexResetCredits(startBy);
            *response.add_agents() = std::move(codex);
        } else {
            *response.add_agents() = withoutCredits(id, id + " has no rate-limit reset credits");
        }
    }
    co_return response;
}

asio::awaitable<v1::agent::AgentResetCredits> AgentResetCreditService::codexResetCredits(host::WorkStartBy startBy) const {
    std::optional<std::string> failure;
    nlohmann::json result;
    // Outside the record's failures: past its bound the caller gets the budget's refusal.
    host::EnvironmentMap environment = co_await codexEnvironment(startBy);
    try {
        std::string method = readMethod;
        nlohmann::json params = nlohmann::json::object();
        result = co_await callCodex(std::move(environment), std::move(method), std::move(params));
    } catch (const std::exception& error) {
        failure = error.what();
    }
    if (failure) co_return withoutCredits("codex", "codex reset credits unavailable: " + *failure);
    co_return creditsOfResult(result);
}

v1::agent::AgentResetCredits AgentResetCreditService::creditsOfResult(const nlohmann::json& result) {
    v1::agent::AgentResetCredits record;
    record.set_agent_id("codex");
    record.set_available(true);
    record.set_detail("live from codex app-server account/rateLimits/read");
    const auto credits = result.is_object() ? result.find("rateLimitResetCredits") : result.end();
    if (!result.is_object() || credits == result.end() || !credits->is_object()) return record;
    const auto list = credits->find("credits");
    if (list != credits->end() && list->is_array())
        for (const auto& element : *list)
            if (element.is_object()) *record.add_credits() = creditOf(element);
    if (const auto count = integerMember(*credits, "availableCount")) {
        record.set_available_count(static_cast<std::int32_t>(static_cast<std::uint32_t>(*count)));
    } else {
        std::int32_t available = 0;
        for (const auto& credit : record.credits()) available += credit.status() == "available" ? 1 : 0;
        record.set_available_count(available);
    }
    return record;
}

asio::awaitable<v1::agent::AgentResetResponse> AgentResetCreditService::consumeResetCredit(
    v1::agent::AgentResetRequest request, host::WorkStartBy startBy) const {
    const std::string provider = trimmedBlanks(request.agent_id());
    if (provider != "codex") throw unsupportedReset(provider);
    nlohmann::json params = nlohmann::json::object();
    params["idempotencyKey"] = platform::SecureRandom::uuidUppercase();
    if (auto creditId = trimmedBlanks(request.credit_id()); !creditId.empty()) params["creditId"] = std::move(creditId);
    std::string method = consumeMethod;
    host::EnvironmentMap environment = co_await codexEnvironment(startBy);
    const nlohmann::json result = co_await callCodex(std::move(environment), std::move(method), std::move(params));
    v1::agent::AgentResetResponse response;
    response.set_outcome(normalizedOutcome(outcomeOfResult(result)));
    co_return response;
}

std::string AgentResetCreditService::outcomeOfResult(const nlohmann::json& result) {
    if (result.is_string()) return result.get<std::string>();
    if (!result.is_object()) return {};
    if (auto named = namedOutcome(result); !named.empty()) return named;
    if (const auto outcome = result.find("outcome"); outcome != result.end() && outcome->is_object()) {
        if (auto type = textMember(*outcome, "type"); !type.empty()) return type;
        return outcome->empty() ? std::string() : outcome->begin().key();
    }
    if (result.size() == 1) return result.begin().key();
    return {};
}

std::string AgentResetCreditService::normalizedOutcome(const std::string& raw) {
    static const std::map<std::string, std::string, std::less<>> names = {
        {"nothingToReset", "nothing_to_reset"}, {"noCredit", "no_credit"}, {"alreadyRedeemed", "already_redeemed"}};
    const auto found = names.find(raw);
    return found != names.end() ? found->second : raw;
}

asio::awaitable<nlohmann::json> AgentResetCreditService::callCodex(host::EnvironmentMap environment, std::string method,
                                                                  nlohmann::json params) {
    const drivers::CodexAppServer::Client client(std::move(environment));
    nlohmann::json result = co_await client.call(std::move(method), std::move(params), callLimit);
    co_return result;
}

asio::awaitable<host::EnvironmentMap> AgentResetCreditService::codexEnvironment(host::WorkStartBy startBy) const {
    auto decide = [this] { return codexEnvironmentHere(); };
    host::EnvironmentMap environment = co_await host::runBlockingWork(dependencies_.blocking, std::move(decide), startBy);
    co_return environment;
}

// Blocking: the usage windows' rule, a Codex login here keeps the API key away from the process.
host::EnvironmentMap AgentResetCreditService::codexEnvironmentHere() const {
    return AgentUsageService::codexAppServerEnvironment(&dependencies_.credentials->detection(),
                                                        dependencies_.childEnvironment());
}

}  // namespace tamzil::agents
