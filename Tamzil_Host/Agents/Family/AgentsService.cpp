// AgentsService: the six rows of the agent family.
#include "Tamzil_Host/Agents/Family/AgentsService.hpp"

#include "Tamzil_Host/Agents/Credentials/AgentCredentialsService.hpp"
#include "Tamzil_Host/Agents/Credentials/AgentDetection.hpp"
#include "Tamzil_Host/Agents/Family/AgentResetCreditService.hpp"
#include "Tamzil_Host/Agents/Usage/AgentUsageService.hpp"
#include "Tamzil_Host/BusDispatch/BusMethodAdapter.hpp"
#include "Tamzil_Host/Transcripts/AgentTranscriptUsageService.hpp"

namespace tamzil::agents {

namespace asio = boost::asio;
namespace agent = v1::agent;

namespace {

// The credentials row takes and answers JSON: no decoding, no headers.
asio::awaitable<bus::BusRpcReply> serveCredentialRow(std::shared_ptr<const AgentCredentialsService> credentials,
                                                     std::string payload, host::WorkStartBy startBy) {
    bus::BusRpcReply reply;
    auto serve = credentials->serveCredential(std::move(payload), startBy);
    reply.payload = co_await std::move(serve);
    co_return reply;
}

}  // namespace

AgentsService::AgentsService(Services services) : services_(std::move(services)) {}

const host::BusMethodTable& AgentsService::methodTable() const {
    std::call_once(built_, [this] { table_ = makeTable(); });
    return table_;
}

host::BusMethodTable AgentsService::makeTable() const {
    host::BusMethodTable table;
    table.emplace("list_installed",
                  host::BusMethodAdapter<agent::ListInstalledRequest, agent::ListInstalledResponse>::contextAndUser(
                      [detection = services_.detection](agent::ListInstalledRequest, const bus::BusRequestContext& context,
                                                        const std::string&) { return detection->listInstalled(context.startBy); }));
    table.emplace("usage", host::BusMethodAdapter<agent::UsageRequest, agent::UsageResponse>::contextAndUser(
                               [usage = services_.usage](agent::UsageRequest request, const bus::BusRequestContext& context,
                                                         const std::string&) {
                                   return usage->usage(std::move(request), context.startBy);
                               }));
    table.emplace("transcript_usage",
                  host::BusMethodAdapter<agent::TranscriptUsageRequest, agent::TranscriptUsageResponse>::plain(
                      [transcripts = services_.transcripts](agent::TranscriptUsageRequest request) {
                          return transcripts->report(std::move(request));
                      }));
    table.emplace("resets", host::BusMethodAdapter<agent::AgentResetCreditsRequest, agent::AgentResetCreditsResponse>::contextAndUser(
                                [resets = services_.resets](agent::AgentResetCreditsRequest request,
                                                            const bus::BusRequestContext& context, const std::string&) {
                                    return resets->resetCredits(std::move(request), context.startBy);
                                }));
    table.emplace("reset", host::BusMethodAdapter<agent::AgentResetRequest, agent::AgentResetResponse>::contextAndUser(
                               [resets = services_.resets](agent::AgentResetRequest request,
                                                           const bus::BusRequestContext& context, const std::string&) {
                                   return resets->consumeResetCredit(std::move(request), context.startBy);
                               }));
    table.emplace("credentials", [credentials = services_.credentials](std::string payload, bus::BusRequestContext context,
                                                                       std::string) {
        return serveCredentialRow(credentials, std::move(payload), context.startBy);
    });
    return table;
}

asio::awaitable<agent::ListInstalledResponse> AgentsService::listInstalled() const {
    agent::ListInstalledResponse response = co_await services_.detection->listInstalled();
    co_return response;
}

bool AgentsService::hasLocalCredential(std::string_view agentId) const {
    return services_.detection->hasLocalCredential(agentId);
}

}  // namespace tamzil::agents
