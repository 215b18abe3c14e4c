// SimulatorMjpegService: plain JSON bodies, the request checks in their fixed order, replacement by id.
#include "Tamzil_Host/Simulator/SimulatorMjpegService.hpp"

#include "Platform/Text/BoundedJson.hpp"
#include "Tamzil_Host/BusDispatch/BrokerError.hpp"
#include "TamzilBus/BusSubjects.hpp"

#include <boost/asio/post.hpp>

#include <cmath>

namespace tamzil::host {

namespace asio = boost::asio;
using bus::BusErrorCode;

namespace {

// The decoder's descriptions, as the phone's apps know them.
constexpr const char* mjpegNotJson = "The data couldn’t be read because it isn’t in the correct format.";
constexpr const char* mjpegMissing = "The data couldn’t be read because it is missing.";

[[noreturn]] void mjpegInvalid(const char* description) {
    throw BrokerError::application(std::string("invalid mjpeg request JSON: ") + description,
                                   BusErrorCode::invalidArgument);
}

nlohmann::json mjpegObject(const std::string& payload) {
    auto parsed = platform::BoundedJson::parse(payload);
    if (!parsed || !parsed->is_object()) mjpegInvalid(mjpegNotJson);
    return std::move(*parsed);
}

std::string mjpegRequiredString(const nlohmann::json& body, const char* key) {
    const auto found = body.find(key);
    if (found == body.end() || found->is_null()) mjpegInvalid(mjpegMissing);
    if (!found->is_string()) mjpegInvalid(mjpegNotJson);
    return found->get<std::string>();
}

std::optional<double> mjpegOptionalNumber(const nlohmann::json& body, const char* key) {
    const auto found = body.find(key);
    if (found == body.end() || found->is_null()) return std::nullopt;
    if (!found->is_number()) mjpegInvalid(mjpegNotJson);
    return found->get<double>();
}

double mjpegRequiredNumber(const nlohmann::json& body, const char* key) {
    const auto value = mjpegOptionalNumber(body, key);
    if (!value) mjpegInvalid(mjpegMissing);
    return *value;
}

MjpegInput mjpegInputRequest(const nlohmann::json& body) {
    MjpegInput input;
    if (const auto touch = body.find("touch"); touch != body.end() && !touch->is_null()) {
        if (!touch->is_object()) mjpegInvalid(mjpegNotJson);
        const double phase = mjpegRequiredNumber(*touch, "phase");
        if (phase != std::trunc(phase) || std::abs(phase) > 1e9) mjpegInvalid(mjpegNotJson);
        input.touch = MjpegInput::Touch{static_cast<int>(phase), mjpegRequiredNumber(*touch, "x"),
                                        mjpegRequiredNumber(*touch, "y")};
    }
    if (const auto button = body.find("button"); button != body.end() && !button->is_null()) {
        if (!button->is_string()) mjpegInvalid(mjpegNotJson);
        input.button = button->get<std::string>();
    }
    return input;
}

std::string mjpegStartReply(const std::string& connectionId) {
    nlohmann::json reply = nlohmann::json::object();
    reply["connectionId"] = connectionId;
    reply["started"] = true;
    return reply.dump();
}

BrokerError mjpegStoppedWhileStarting() {
    return BrokerError::application(SimulatorMjpegService::stoppedWhileStarting, BusErrorCode::cancelled);
}

std::string mjpegStopReply(bool closed) {
    nlohmann::json reply = nlohmann::json::object();
    reply["closed"] = closed;
    return reply.dump();
}

}  // namespace

std::shared_ptr<MjpegStreamer> SimulatorMjpegService::makeStreamer(
    const std::string& connectionId, const std::string& udid, const std::string& streamSubject, const std::string& userId,
    const std::optional<v1::simulator::SimulatorSession>& session, const MjpegStreamParameters& parameters) {
    MjpegStreamer::Setup setup{connectionId, udid, streamSubject, userId, {}, std::nullopt, parameters};
    if (session) {
        setup.deviceName = session->name();
        setup.deviceScreen = SimulatorDeviceScreen::of(*session);
    }
    return std::make_shared<MjpegStreamer>(
        std::move(setup), MjpegStreamer::Services{dependencies_.strand, encodingExecutor(), dependencies_.publishing,
                                                  dependencies_.platform, dependencies_.output});
}

boost::asio::any_io_executor SimulatorMjpegService::encodingExecutor() {
    if (dependencies_.encoding) return *dependencies_.encoding;
    return encoding_.get_executor();
}

SimulatorMjpegService::SimulatorMjpegService(Dependencies dependencies) : dependencies_(std::move(dependencies)) {}

SimulatorMjpegService::~SimulatorMjpegService() { encoding_.join(); }

asio::awaitable<std::string> SimulatorMjpegService::start(std::string payload, std::optional<std::string> streamSubject,
                                                          std::string userId) {
    const auto body = mjpegObject(payload);
    const std::string udidGiven = mjpegRequiredString(body, "udid");
    const std::string connectionId = mjpegRequiredString(body, "connectionId");
    const auto parameters = MjpegStreamParameters::clamped(mjpegOptionalNumber(body, "maxFps"),
                                                           mjpegOptionalNumber(body, "quality"),
                                                           mjpegOptionalNumber(body, "maxWidth"));
    const std::string udid = simulatorTrimmed(udidGiven);
    if (udid.empty()) throw BrokerError::application("simulator udid is required", BusErrorCode::invalidArgument);
    if (connectionId.empty()) throw BrokerError::application("connection_id is required", BusErrorCode::invalidArgument);
    if (!streamSubject || streamSubject->empty())
        throw BrokerError::application("X-Stream-Subject is required for mjpeg_start", BusErrorCode::invalidArgument);
    if (!bus::BusSubjects::isDeviceEventSubject(*streamSubject, userId))
        throw BrokerError::application("stream subject escapes the caller's device.event namespace",
                                       BusErrorCode::invalidArgument);
    // Known from here on, so a stop or the quit during the steps below ends it.
    auto pending = starting_.begin(connectionId, StreamAddress{userId, *streamSubject});
    co_await dependencies_.devices->applyStatusBarOverride(udid);
    if (pending->ended()) throw mjpegStoppedWhileStarting();
    const auto session = co_await dependencies_.devices->bootedSession(udid);

    auto streamer = makeStreamer(connectionId, udid, *streamSubject, userId, session, parameters);
    // A stop while its capture starts stops the streamer, which then ends once the start completes.
    if (!pending->made(streamer)) throw mjpegStoppedWhileStarting();
    std::exception_ptr failure;
    try {
        co_await streamer->start();
    } catch (...) {
        failure = std::current_exception();
    }
    pending.reset();
    if (failure) std::rethrow_exception(failure);
    // Stopped while it started (by its stop or by a stop of every stream): it is not kept.
    if (!streamer->running()) throw mjpegStoppedWhileStarting();
    // The stream it replaces stops in a task of its own, after this reply.
    if (auto replaced = registry_.put(connectionId, streamer))
        asio::post(dependencies_.strand, [replaced] { replaced->stop(); });
    co_return mjpegStartReply(connectionId);
}

asio::awaitable<std::string> SimulatorMjpegService::input(std::string payload) {
    const auto body = mjpegObject(payload);
    const std::string connectionId = mjpegRequiredString(body, "connectionId");
    const auto request = mjpegInputRequest(body);
    const auto streamer = registry_.find(connectionId);
    if (!streamer) throw BrokerError::application("simulator mjpeg connection not found", BusErrorCode::notFound);
    streamer->handleInput(request);
    co_return std::string();
}

asio::awaitable<std::string> SimulatorMjpegService::stop(std::string payload) {
    const auto body = mjpegObject(payload);
    const std::string connectionId = mjpegRequiredString(body, "connectionId");
    const auto streamer = registry_.remove(connectionId);
    if (streamer) streamer->stop();
    // A stream still starting under the id ends as soon as its start completes.
    const auto starting = starting_.end(connectionId);
    for (const auto& pending : starting.made) pending->stop();
    const bool closed = streamer != nullptr || starting.found;
    co_return mjpegStopReply(closed);
}

bool SimulatorMjpegService::StreamAddress::isTo(const std::string& user, const std::string& deviceId) const {
    const std::string base = "device.event." + bus::BusSubjects::token(user) + "." + bus::BusSubjects::token(deviceId);
    return userId == user && (streamSubject == base || streamSubject.starts_with(base + "."));
}

void SimulatorMjpegService::stopStreamsTo(const std::string& userId, const std::string& deviceId) {
    // A start still under way to the device is ended too: it stops what it made and keeps nothing.
    const auto starting = starting_.endIf([&](const StreamAddress& address) { return address.isTo(userId, deviceId); });
    for (const auto& streamer : starting.made) streamer->stop();
    const auto addressed = [&](const MjpegStreamer& streamer) {
        return StreamAddress{streamer.userId(), streamer.streamSubject()}.isTo(userId, deviceId);
    };
    for (const auto& streamer : registry_.takeIf(addressed)) streamer->stop();
}

void SimulatorMjpegService::stopAll() {
    for (const auto& streamer : starting_.endAll().made) streamer->stop();
    for (const auto& streamer : registry_.takeAll()) streamer->stop();
}

}  // namespace tamzil::host
