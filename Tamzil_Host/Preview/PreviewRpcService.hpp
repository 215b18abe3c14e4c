// The "preview" bus family: one-shot fetches from local servers, the browser-token test, and the pipe methods.
#pragma once

#include "Tamzil_Host/BusDispatch/BusMethodTable.hpp"
#include "Tamzil_Host/Preview/PreviewPipeSessions.hpp"
#include "Tamzil_Host/Preview/PreviewSessionCache.hpp"
#include "tamzil/v1/preview/preview.pb.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tamzil::identity {
class DeviceToken;
}

namespace tamzil::host {

class RemoteLogger;

class PreviewRpcService {
public:
    static constexpr std::size_t maxRpcBodyBytes = 7'340'032;

    struct Dependencies {
        PreviewSessionCache* sessions = &PreviewSessionCache::shared();
        // Verifies browser tokens; without one no token is accepted.
        std::shared_ptr<const identity::DeviceToken> tokens;
        std::function<std::string()> hostDeviceId;
        RemoteLogger* logger = nullptr;
    };

    PreviewRpcService(Dependencies dependencies, std::shared_ptr<PreviewPipeSessions> pipes);

    // fetch, pipe_open, pipe_send, pipe_close; built once.
    const BusMethodTable& methodTable();

    // Never fails: every failure is a 502 answer.
    // The body gathered is charged to waitingBytes (none: uncharged); past it the call fails with its refusal.
    boost::asio::awaitable<tamzil::v1::preview::PreviewResponse> fetch(
        tamzil::v1::preview::PreviewRequest request, std::shared_ptr<bus::WaitingBytesBudget> waitingBytes = nullptr);
    // Admits a fetch of a bare port the caller's browser token lists for this host and user.
    bool acceptsBrowserToken(const std::string& method, const std::string& payload, const bus::BusRequestContext& context,
                             const std::string& userId) const;

    // The port of a browser-token target: ASCII digits, an optional "+", 0 to 65535.
    static std::optional<unsigned> browserTokenPort(const std::string& target);

    PreviewPipeSessions& pipes() { return *pipes_; }

private:
    Dependencies dependencies_;
    std::shared_ptr<PreviewPipeSessions> pipes_;
    std::optional<BusMethodTable> table_;
};

}  // namespace tamzil::host
