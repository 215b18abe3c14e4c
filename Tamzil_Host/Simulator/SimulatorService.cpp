// SimulatorService: each entry hops onto the service's strand; errors are the family's fixed texts.
#include "Tamzil_Host/Simulator/SimulatorService.hpp"
#include "TamzilBus/RunOn.hpp"

#include "Platform/Crypto/SecureRandom.hpp"
#include "Tamzil_Host/BusDispatch/BrokerError.hpp"
#include "Tamzil_Host/BusDispatch/BusMethodAdapter.hpp"
#include "Tamzil_Host/Simulator/NativeSimulatorWebRTCConnection.hpp"
#include "Tamzil_Host/Simulator/SimulatorMjpegService.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tamzil::host {

namespace asio = boost::asio;
namespace simv1 = v1::simulator;
using bus::BusErrorCode;

namespace {

BrokerError simulatorInvalid(const char* message) {
    return BrokerError::application(message, BusErrorCode::invalidArgument);
}

BrokerError simulatorClosedWhileStarting() {
    return BrokerError::application(SimulatorService::closedWhileStarting, BusErrorCode::cancelled);
}

}  // namespace

asio::awaitable<simv1::ListResponse> SimulatorService::listReply(SimulatorService* self, bool bootedOnly) {
    auto sessions = co_await self->list(bootedOnly);
    simv1::ListResponse reply;
    for (auto& session : sessions) *reply.add_sessions() = std::move(session);
    co_return reply;
}

asio::awaitable<simv1::DisconnectResponse> SimulatorService::disconnectReply(SimulatorService* self,
                                                                             std::string connectionId) {
    const bool closed = co_await self->disconnect(std::move(connectionId));
    simv1::DisconnectResponse reply;
    reply.set_closed(closed);
    co_return reply;
}

std::shared_ptr<SimulatorService> SimulatorService::make(Dependencies dependencies) {
    auto service = std::shared_ptr<SimulatorService>(new SimulatorService(std::move(dependencies)));
    service->buildTable();
    return service;
}

SimulatorService::SimulatorService(Dependencies dependencies)
    : strand_(asio::make_strand(dependencies.executor)),
      output_(dependencies.output),
      devices_(dependencies.output, std::chrono::milliseconds(700), dependencies.statusBarLimit),
      factory_(std::move(dependencies.connections)),
      pointerCalls_(dependencies.platform.pointerCalls) {
    if (!factory_ && dependencies.webRtc)
        factory_ = NativeSimulatorWebRTCConnection::factory(SimulatorWebRTCServices{
            strand_, dependencies.publishing, &devices_, dependencies.platform, output_, *dependencies.webRtc});
    if (dependencies.publishing)
        mjpeg_ = std::make_unique<SimulatorMjpegService>(SimulatorMjpegService::Dependencies{
            strand_, dependencies.publishing, &devices_, std::move(dependencies.platform), output_,
            std::move(dependencies.mjpegEncoding)});
}

SimulatorService::~SimulatorService() = default;

void SimulatorService::buildTable() {
    table_.emplace("list", BusMethodAdapter<simv1::ListRequest, simv1::ListResponse>::plain(
                               [this](simv1::ListRequest request) { return listReply(this, request.booted_only()); }));
    table_.emplace("boot", BusMethodAdapter<simv1::BootRequest, simv1::BootResponse>::plain(
                               [this](simv1::BootRequest request) { return boot(std::move(request)); }));
    table_.emplace("connect", BusMethodAdapter<simv1::ConnectRequest, simv1::ConnectResponse>::contextAndUser(
                                  [this](simv1::ConnectRequest request, const bus::BusRequestContext& context,
                                         const std::string& userId) { return connect(std::move(request), context, userId); }));
    table_.emplace("ice", BusMethodAdapter<simv1::IceEvent, simv1::IceEvent>::emptyReply(
                              [this](simv1::IceEvent event) { return ice(std::move(event)); }));
    table_.emplace("disconnect",
                   BusMethodAdapter<simv1::DisconnectRequest, simv1::DisconnectResponse>::plain(
                       [this](simv1::DisconnectRequest request) {
                           return disconnectReply(this, request.connection_id());
                       }));
    for (const char* method : {"mjpeg_start", "mjpeg_input", "mjpeg_stop"})
        table_.emplace(method, [this, name = std::string(method)](std::string payload, bus::BusRequestContext context,
                                                                  std::string userId) {
            return routeMjpeg(name, std::move(payload), std::move(context), std::move(userId));
        });
}

asio::awaitable<std::vector<simv1::SimulatorSession>> SimulatorService::list(bool bootedOnly) {
    return bus::runOn(strand_, listOnStrand(shared_from_this(), bootedOnly));
}

asio::awaitable<simv1::BootResponse> SimulatorService::boot(simv1::BootRequest request) {
    return bus::runOn(strand_, bootOnStrand(shared_from_this(), std::move(request)));
}

asio::awaitable<simv1::ConnectResponse> SimulatorService::connect(simv1::ConnectRequest request,
                                                                  bus::BusRequestContext context, std::string userId) {
    return bus::runOn(strand_,
                      connectOnStrand(shared_from_this(), std::move(request), std::move(context), std::move(userId)));
}

asio::awaitable<void> SimulatorService::ice(simv1::IceEvent event) {
    return bus::runOn(strand_, iceOnStrand(shared_from_this(), std::move(event)));
}

asio::awaitable<bool> SimulatorService::disconnect(std::string connectionId) {
    return bus::runOn(strand_, disconnectOnStrand(shared_from_this(), std::move(connectionId)));
}

asio::awaitable<bus::BusRpcReply> SimulatorService::routeMjpeg(std::string method, std::string payload,
                                                               bus::BusRequestContext context, std::string userId) {
    return bus::runOn(
        strand_, mjpegOnStrand(shared_from_this(), std::move(method), std::move(payload), std::move(context), std::move(userId)));
}

asio::awaitable<std::vector<simv1::SimulatorSession>> SimulatorService::listOnStrand(
    std::shared_ptr<SimulatorService> self, bool bootedOnly) {
    auto sessions = co_await self->devices_.list(bootedOnly);
    co_return sessions;
}

asio::awaitable<simv1::BootResponse> SimulatorService::bootOnStrand(std::shared_ptr<SimulatorService> self,
                                                                    simv1::BootRequest request) {
    const std::string udid = simulatorTrimmed(request.udid());
    if (udid.empty()) throw simulatorInvalid("simulator udid is required");
    auto session = co_await self->devices_.bootSimulator(udid);
    if (!session) throw BrokerError::application("simulator not found after boot", BusErrorCode::notFound);
    simv1::BootResponse reply;
    *reply.mutable_session() = std::move(*session);
    co_return reply;
}

asio::awaitable<simv1::ConnectResponse> SimulatorService::connectOnStrand(std::shared_ptr<SimulatorService> self,
                                                                          simv1::ConnectRequest request,
                                                                          bus::BusRequestContext context,
                                                                          std::string userId) {
    // The pairing gate refuses a bus call without X-From-Device first; this refusal
    // stands for direct callers.
    if (!context.fromDevice || context.fromDevice->empty())
        throw simulatorInvalid("simulator.connect over the bus requires X-From-Device");
    const std::string connectionId =
        request.connection_id().empty() ? platform::SecureRandom::uuidUppercase() : request.connection_id();
    // Known from here on, so a disconnect or the quit during the steps below ends it.
    auto pending = self->starting_.begin(connectionId, SimulatorPushRoute{userId, *context.fromDevice});
    co_await self->devices_.applyStatusBarOverride(request.udid());
    if (simulatorTrimmed(request.udid()).empty()) throw simulatorInvalid("simulator udid is required");
    if (simulatorTrimmed(request.offer_sdp()).empty()) throw simulatorInvalid("WebRTC offer_sdp is required");
    if (!self->factory_) throw BrokerError::application(webRtcUnavailable, BusErrorCode::unsupported);
    if (pending->ended()) throw simulatorClosedWhileStarting();
    auto connection = self->factory_(request, connectionId, SimulatorPushRoute{userId, *context.fromDevice});
    auto response = co_await connection->start();
    // Its start is not cut short (the SDP steps resume into the connection): it ends here.
    if (pending->ended()) {
        connection->close();
        throw simulatorClosedWhileStarting();
    }
    pending.reset();
    // A phone that connects again under the same id gets the new connection; the old one stops streaming.
    if (auto replaced = self->connections_.put(response.connection_id(), connection))
        if (replaced != connection) replaced->close();
    self->routes_[response.connection_id()] = SimulatorPushRoute{userId, *context.fromDevice};
    // A phone that vanished without a disconnect no longer keeps its stream running.
    connection->onEnded([weakService = std::weak_ptr<SimulatorService>(self), id = response.connection_id(),
                         weakConnection = std::weak_ptr<SimulatorWebRTCConnection>(connection)] {
        const auto service = weakService.lock();
        const auto ended = weakConnection.lock();
        if (service && ended && service->connections_.removeIfSame(id, ended)) {
            service->routes_.erase(id);
            ended->close();
        }
    });
    co_return response;
}

asio::awaitable<void> SimulatorService::iceOnStrand(std::shared_ptr<SimulatorService> self, simv1::IceEvent event) {
    if (event.connection_id().empty()) throw simulatorInvalid("connection_id is required");
    const auto connection = self->connections_.find(event.connection_id());
    if (!connection) throw BrokerError::application("simulator connection not found", BusErrorCode::notFound);
    co_await connection->addRemoteCandidate(std::move(event));
}

asio::awaitable<bool> SimulatorService::disconnectOnStrand(std::shared_ptr<SimulatorService> self,
                                                           std::string connectionId) {
    if (connectionId.empty()) co_return false;
    // A connect still under way ends once its start completes.
    const bool starting = self->starting_.end(connectionId).found;
    const auto connection = self->connections_.remove(connectionId);
    self->routes_.erase(connectionId);
    if (connection) connection->close();
    co_return connection != nullptr || starting;
}

asio::awaitable<bus::BusRpcReply> SimulatorService::mjpegOnStrand(std::shared_ptr<SimulatorService> self,
                                                                  std::string method, std::string payload,
                                                                  bus::BusRequestContext context, std::string userId) {
    const auto mjpeg = self->mjpeg_.get();
    const bool known = method == "mjpeg_start" || method == "mjpeg_input" || method == "mjpeg_stop";
    if (!mjpeg || !known)
        throw BrokerError::application("unknown simulator mjpeg method: " + method, BusErrorCode::unsupported);
    std::string answer;
    if (method == "mjpeg_start") {
        std::optional<std::string> streamSubject = std::move(context.streamSubject);
        std::string started = co_await mjpeg->start(std::move(payload), std::move(streamSubject), std::move(userId));
        answer = std::move(started);
    } else if (method == "mjpeg_input") {
        std::string handled = co_await mjpeg->input(std::move(payload));
        answer = std::move(handled);
    } else {
        std::string stopped = co_await mjpeg->stop(std::move(payload));
        answer = std::move(stopped);
    }
    bus::BusRpcReply reply;
    reply.payload = std::move(answer);
    co_return reply;
}

asio::awaitable<void> SimulatorService::stopAllStreams() {
    return bus::runOn(strand_, stopStreamsOnStrand(shared_from_this()));
}

asio::awaitable<void> SimulatorService::closeConnectionsOf(SimulatorPushRoute route) {
    return bus::runOn(strand_, closeConnectionsOnStrand(shared_from_this(), std::move(route)));
}

asio::awaitable<void> SimulatorService::closeConnectionsOnStrand(std::shared_ptr<SimulatorService> self,
                                                                 SimulatorPushRoute route) {
    std::vector<std::string> ids;
    for (const auto& [id, held] : self->routes_)
        if (held.userId == route.userId && held.deviceId == route.deviceId) ids.push_back(id);
    for (const auto& id : ids) {
        self->routes_.erase(id);
        if (const auto connection = self->connections_.remove(id)) connection->close();
    }
    // A connect still under way for the device ends once its start completes, never kept.
    self->starting_.endIf([&](const SimulatorPushRoute& held) {
        return held.userId == route.userId && held.deviceId == route.deviceId;
    });
    if (self->mjpeg_) self->mjpeg_->stopStreamsTo(route.userId, route.deviceId);
    co_return;
}

asio::awaitable<void> SimulatorService::pointerWorkDone() {
    if (!pointerCalls_) co_return;
    const auto home = co_await asio::this_coro::executor;
    co_await asio::post(asio::bind_executor(pointerCalls_, asio::use_awaitable));
    co_await asio::post(asio::bind_executor(home, asio::use_awaitable));
}

asio::awaitable<void> SimulatorService::stopStreamsOnStrand(std::shared_ptr<SimulatorService> self) {
    if (self->mjpeg_) self->mjpeg_->stopAll();
    co_return;
}

}  // namespace tamzil::host
