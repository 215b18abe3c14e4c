// What the simulator family needs of one WebRTC screen connection, and where its own messages go.
#pragma once

#include "tamzil/v1/simulator/simulator.pb.h"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>

namespace tamzil::host {

// The phone a connection sends its ICE candidates to: the session user and the calling device.
struct SimulatorPushRoute {
    std::string userId;
    std::string deviceId;
};

class SimulatorWebRTCConnection {
public:
    virtual ~SimulatorWebRTCConnection() = default;
    // Applies the offer, answers it and starts the screen; the reply of `connect`. Failable.
    virtual boost::asio::awaitable<v1::simulator::ConnectResponse> start() = 0;
    virtual boost::asio::awaitable<void> addRemoteCandidate(v1::simulator::IceEvent event) = 0;
    // Ends the media and releases the device; synchronous, safe to call twice.
    virtual void close() = 0;
    // Called on the family's strand once the peer is gone (its ICE failed or closed) while
    // the connection is open, so the family can drop it; at once if that already happened.
    virtual void onEnded(std::function<void()> ended) { (void)ended; }
};

// Makes a connection for a request under the chosen connection id.
using SimulatorConnectionFactory = std::function<std::shared_ptr<SimulatorWebRTCConnection>(
    const v1::simulator::ConnectRequest& request, const std::string& connectionId, SimulatorPushRoute route)>;

}  // namespace tamzil::host
