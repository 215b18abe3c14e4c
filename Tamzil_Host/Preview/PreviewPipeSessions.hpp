// Raw byte pipes between a bus client and a local server: the registry, the three pipe methods and the pump.
#pragma once

#include "Tamzil_Host/BusDispatch/BusPublishing.hpp"
#include "Tamzil_Host/Preview/PreviewLocalConnection.hpp"
#include "Tamzil_Host/Preview/PreviewSessionCache.hpp"
#include "TamzilBus/BusRequestContext.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace tamzil::host {

class RemoteLogger;

// The registry is an actor on the "tamzil.preview-pipe" strand; every pipe
// connection reads and writes on that strand too.
class PreviewPipeSessions : public std::enable_shared_from_this<PreviewPipeSessions> {
public:
    static constexpr std::chrono::seconds pipeOpenTimeout{15};
    static constexpr std::size_t pipeReadMaxBytes = 262'144;
    static constexpr const char* pipeCloseHeader = "X-Pipe-Close";
    static constexpr const char* otherDeviceText = "pipe session id is open for another device";

    // The open limit is pipeOpenTimeout but for tests.
    PreviewPipeSessions(boost::asio::any_io_executor executor, BusPublishing& publishing, RemoteLogger& logger,
                        PreviewSessionCache& sessions = PreviewSessionCache::shared(),
                        std::chrono::milliseconds openLimit = pipeOpenTimeout);

    boost::asio::awaitable<bus::BusRpcReply> pipeOpen(std::string payload, bus::BusRequestContext context, std::string userId);
    boost::asio::awaitable<bus::BusRpcReply> pipeSend(std::string payload, bus::BusRequestContext context);
    boost::asio::awaitable<bus::BusRpcReply> pipeClose(std::string payload, bus::BusRequestContext context);
    // Ends every pipe without end messages (the bus session stopped or lost its connection).
    void closeAll();
    // Ends the device's pipes without end messages: it is no longer trusted.
    void closeDevice(const std::string& deviceId);
    std::size_t openCount();

private:
    struct Pipe;
    struct Entry {
        std::shared_ptr<Pipe> pipe;
        std::optional<std::string> device;
    };

    using Self = std::shared_ptr<PreviewPipeSessions>;

    // Each runs on pipeQueue_; `self` keeps the registry alive while it does.
    boost::asio::awaitable<void> registerPipe(Self self, std::shared_ptr<Pipe> pipe, std::optional<std::string> device);
    boost::asio::awaitable<void> unregisterAfterFailure(Self self, std::shared_ptr<Pipe> pipe);
    boost::asio::awaitable<std::shared_ptr<Pipe>> lookUp(Self self, std::string sessionId, std::optional<std::string> device);
    boost::asio::awaitable<void> closeOne(Self self, std::string sessionId, std::optional<std::string> device);
    boost::asio::awaitable<void> pump(Self self, std::shared_ptr<Pipe> pipe);
    // Connects and writes the head before the open limit; the open's own failure is thrown as soon as it happens.
    static boost::asio::awaitable<void> openBeforeLimit(std::shared_ptr<Pipe> pipe, PreviewLocalUrl target,
                                                        boost::asio::ssl::context* tls, std::string bytes,
                                                        std::chrono::milliseconds limit);
    // The open's failure as a value: a race against the limit waits for the first branch that succeeds.
    static boost::asio::awaitable<std::exception_ptr> openAndWrite(std::shared_ptr<Pipe> pipe, PreviewLocalUrl target,
                                                                   boost::asio::ssl::context* tls, std::string bytes);
    static boost::asio::awaitable<void> writeInTurn(std::shared_ptr<Pipe> pipe, std::string bytes);
    // Only the pipe's own entry is removed; true when it was still registered.
    bool removeOwn(const std::shared_ptr<Pipe>& pipe);
    void cancel(const std::shared_ptr<Pipe>& pipe);
    void logPipeOpen(const Pipe& pipe, const std::string& target, const std::string& method);
    void logHostResponse(const Pipe& pipe, const std::string& outcome, double firstByteMs, double publishMs,
                         std::uint64_t bytes, std::uint64_t chunks);
    boost::asio::any_io_executor executor_;
    boost::asio::strand<boost::asio::any_io_executor> pipeQueue_;
    BusPublishing& publishing_;
    RemoteLogger& logger_;
    PreviewSessionCache& sessions_;
    std::chrono::milliseconds openLimit_;
    std::map<std::string, Entry> conns_;  // on pipeQueue_ only
};

}  // namespace tamzil::host
