// The `simulator` bus family: device listing and boot, WebRTC screen connections, the MJPEG stream methods.
#pragma once

#include "Tamzil_Host/BusDispatch/BusMethodTable.hpp"
#include "Platform/Simulator/SimulatorVideoPipeline.hpp"
#include "Tamzil_Host/BusDispatch/BusPublishing.hpp"
#include "Tamzil_Host/Simulator/SimulatorScreenPlatform.hpp"
#include "Tamzil_Host/Simulator/SimulatorConnectionRegistry.hpp"
#include "Tamzil_Host/Simulator/SimulatorDevices.hpp"
#include "Tamzil_Host/Simulator/SimulatorPendingStarts.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>

#include <map>
#include <memory>
#include <optional>

namespace tamzil::host {

class SimulatorMjpegService;

// Every handler runs on the service's strand (the family's main thread) and awaits
// child processes and connection work without blocking it.
class SimulatorService : public std::enable_shared_from_this<SimulatorService> {
public:
    struct Dependencies {
        boost::asio::any_io_executor executor;
        SimulatorOutput output = standardSimulatorOutput();
        // Makes WebRTC connections; without one `connect` is refused after its checks.
        SimulatorConnectionFactory connections;
        // When set and no factory is given: GStreamer connections whose ICE works so.
        std::optional<platform::SimulatorVideoPipeline::Ice> webRtc;
        // Where MJPEG frames go; without it the MJPEG methods are refused as unknown.
        BusPublishing* publishing = nullptr;
        SimulatorScreenPlatform platform;
        // Tests that hold the status bar's override give it longer than they can take.
        std::chrono::milliseconds statusBarLimit = SimulatorDevices::statusBarLimit;
        // Where MJPEG frames are encoded: the family's own pool unless a test holds them.
        std::optional<boost::asio::any_io_executor> mjpegEncoding;
    };

    static constexpr const char* webRtcUnavailable = "WebRTC video is not available on this host";
    // The answer of a connect whose connection was disconnected, or the host quit, before its start completed.
    static constexpr const char* closedWhileStarting = "simulator connection was closed while it started";

    static std::shared_ptr<SimulatorService> make(Dependencies dependencies);
    ~SimulatorService();

    // The family's eight methods, built once.
    const BusMethodTable& methodTable() const { return table_; }

    boost::asio::awaitable<std::vector<v1::simulator::SimulatorSession>> list(bool bootedOnly);
    boost::asio::awaitable<v1::simulator::BootResponse> boot(v1::simulator::BootRequest request);
    boost::asio::awaitable<v1::simulator::ConnectResponse> connect(v1::simulator::ConnectRequest request,
                                                                   bus::BusRequestContext context, std::string userId);
    boost::asio::awaitable<void> ice(v1::simulator::IceEvent event);
    boost::asio::awaitable<bool> disconnect(std::string connectionId);
    boost::asio::awaitable<bus::BusRpcReply> routeMjpeg(std::string method, std::string payload,
                                                        bus::BusRequestContext context, std::string userId);

    // Called once at application exit: every connection closed (one still starting once its
    // start completes), every MJPEG stream stopped.
    void closeAllConnections() {
        starting_.endAll();
        connections_.closeAll();
    }
    boost::asio::awaitable<void> stopAllStreams();
    // The device is no longer trusted: every screen connection it opened is closed, and every
    // MJPEG stream to its subjects stopped, at once.
    boost::asio::awaitable<void> closeConnectionsOf(SimulatorPushRoute route);
    // After those: completes once the pointer work they queued (a touch's release) has run.
    boost::asio::awaitable<void> pointerWorkDone();
    SimulatorMjpegService* mjpeg() { return mjpeg_.get(); }

    SimulatorConnectionRegistry& connections() { return connections_; }
    std::size_t connectsUnderWay() const { return starting_.size(); }
    const SimulatorDevices& devices() const { return devices_; }
    boost::asio::any_io_executor strand() const { return strand_; }

private:
    explicit SimulatorService(Dependencies dependencies);
    void buildTable();

    static boost::asio::awaitable<v1::simulator::ListResponse> listReply(SimulatorService* self, bool bootedOnly);
    static boost::asio::awaitable<v1::simulator::DisconnectResponse> disconnectReply(SimulatorService* self,
                                                                                     std::string connectionId);
    static boost::asio::awaitable<std::vector<v1::simulator::SimulatorSession>> listOnStrand(
        std::shared_ptr<SimulatorService> self, bool bootedOnly);
    static boost::asio::awaitable<v1::simulator::BootResponse> bootOnStrand(std::shared_ptr<SimulatorService> self,
                                                                            v1::simulator::BootRequest request);
    static boost::asio::awaitable<v1::simulator::ConnectResponse> connectOnStrand(
        std::shared_ptr<SimulatorService> self, v1::simulator::ConnectRequest request, bus::BusRequestContext context,
        std::string userId);
    static boost::asio::awaitable<void> stopStreamsOnStrand(std::shared_ptr<SimulatorService> self);
    static boost::asio::awaitable<void> closeConnectionsOnStrand(std::shared_ptr<SimulatorService> self,
                                                                 SimulatorPushRoute route);
    static boost::asio::awaitable<void> iceOnStrand(std::shared_ptr<SimulatorService> self,
                                                    v1::simulator::IceEvent event);
    static boost::asio::awaitable<bool> disconnectOnStrand(std::shared_ptr<SimulatorService> self,
                                                           std::string connectionId);
    static boost::asio::awaitable<bus::BusRpcReply> mjpegOnStrand(std::shared_ptr<SimulatorService> self,
                                                                  std::string method, std::string payload,
                                                                  bus::BusRequestContext context, std::string userId);

    boost::asio::strand<boost::asio::any_io_executor> strand_;
    SimulatorOutput output_;
    SimulatorDevices devices_;
    SimulatorConnectionFactory factory_;
    boost::asio::any_io_executor pointerCalls_;
    std::unique_ptr<SimulatorMjpegService> mjpeg_;
    SimulatorConnectionRegistry connections_;
    // The connects under way, from their first step on: a disconnect or the quit meanwhile ends them.
    SimulatorPendingStarts<SimulatorWebRTCConnection, SimulatorPushRoute> starting_;
    // The phone each open connection streams to, by connection id; touched only on the strand.
    std::map<std::string, SimulatorPushRoute> routes_;
    BusMethodTable table_;
};

}  // namespace tamzil::host
