// The three MJPEG methods: JSON requests and replies, the checks before a stream starts, the stream registry.
#pragma once

#include "Tamzil_Host/Simulator/MjpegStreamRegistry.hpp"
#include "Tamzil_Host/Simulator/SimulatorDevices.hpp"
#include "Tamzil_Host/Simulator/SimulatorPendingStarts.hpp"

#include <boost/asio/thread_pool.hpp>

namespace tamzil::host {

// Runs on the simulator family's strand; frames are encoded on a pool of its own.
class SimulatorMjpegService {
public:
    struct Dependencies {
        boost::asio::strand<boost::asio::any_io_executor> strand;
        BusPublishing* publishing = nullptr;
        const SimulatorDevices* devices = nullptr;
        SimulatorScreenPlatform platform;
        SimulatorOutput output;
        // Where frames are encoded: the service's own pool unless set (a test holds its encodes).
        std::optional<boost::asio::any_io_executor> encoding;
    };

    // The answer (CANCELLED) of a start whose stream was stopped, alone or with every stream,
    // before its start completed: no stream ran, and the phone is not told one started.
    static constexpr const char* stoppedWhileStarting = "simulator mjpeg connection was stopped while it started";

    explicit SimulatorMjpegService(Dependencies dependencies);
    ~SimulatorMjpegService();

    // The JSON bytes of the reply; BrokerError for bad requests and for a start stopped before it
    // completed, the capturer's error when capture fails.
    boost::asio::awaitable<std::string> start(std::string payload, std::optional<std::string> streamSubject,
                                              std::string userId);
    boost::asio::awaitable<std::string> input(std::string payload);
    boost::asio::awaitable<std::string> stop(std::string payload);
    // Every stream taken out and stopped, one after the other.
    void stopAll();
    // The streams of the user's subjects addressed to the device, stopped: it is no longer trusted.
    void stopStreamsTo(const std::string& userId, const std::string& deviceId);

    MjpegStreamRegistry& registry() { return registry_; }
    std::size_t startsUnderWay() const { return starting_.size(); }

private:
    // Whom a stream serves: the caller's user and the subject its frames go to.
    struct StreamAddress {
        std::string userId;
        std::string streamSubject;
        bool isTo(const std::string& user, const std::string& deviceId) const;
    };

    std::shared_ptr<MjpegStreamer> makeStreamer(const std::string& connectionId, const std::string& udid,
                                                const std::string& streamSubject, const std::string& userId,
                                                const std::optional<v1::simulator::SimulatorSession>& session,
                                                const MjpegStreamParameters& parameters);

    boost::asio::any_io_executor encodingExecutor();

    Dependencies dependencies_;
    boost::asio::thread_pool encoding_{2};
    MjpegStreamRegistry registry_;
    // The starts under way, from their request's checks on; a second start under an id may overlap the first.
    SimulatorPendingStarts<MjpegStreamer, StreamAddress> starting_;
};

}  // namespace tamzil::host
