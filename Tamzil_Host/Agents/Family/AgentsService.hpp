// The agent bus family: its method table binds each method to the service that owns the answer.
#pragma once

#include "Tamzil_Host/BusDispatch/BusMethodTable.hpp"

#include "tamzil/v1/agent/agent.pb.h"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <string_view>

namespace tamzil::transcripts {
class AgentTranscriptUsageService;
}

namespace tamzil::agents {

class AgentCredentialsService;
class AgentDetection;
class AgentResetCreditService;
class AgentUsageService;

class AgentsService {
public:
    struct Services {
        std::shared_ptr<const AgentDetection> detection;
        std::shared_ptr<const AgentCredentialsService> credentials;
        std::shared_ptr<AgentUsageService> usage;
        std::shared_ptr<transcripts::AgentTranscriptUsageService> transcripts;
        std::shared_ptr<const AgentResetCreditService> resets;
    };

    explicit AgentsService(Services services);
    AgentsService(const AgentsService&) = delete;
    AgentsService& operator=(const AgentsService&) = delete;

    // list_installed, usage, transcript_usage, resets, reset and credentials;
    // built on first use and never changed. Its rows keep the services alive.
    const host::BusMethodTable& methodTable() const;

    boost::asio::awaitable<v1::agent::ListInstalledResponse> listInstalled() const;
    // Blocking (files, the Secret Service): call it on a blocking pool.
    bool hasLocalCredential(std::string_view agentId) const;

private:
    host::BusMethodTable makeTable() const;

    Services services_;
    mutable std::once_flag built_;
    mutable host::BusMethodTable table_;
};

}  // namespace tamzil::agents
