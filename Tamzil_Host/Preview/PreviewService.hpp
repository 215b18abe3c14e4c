// The host's one stream to the preview gateway: start, stop, the reconnecting run loop and the dispatch of its frames.
#pragma once

#include "Tamzil_Host/Preview/PreviewGatewaySettings.hpp"
#include "Tamzil_Host/Preview/PreviewLocalProxy.hpp"
#include "Tamzil_Host/Preview/PreviewStreamWriter.hpp"
#include "Tamzil_Host/Preview/PreviewWebSockets.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tamzil::host {

// An actor on its own strand (the host's "main thread" for the preview).
class PreviewService : public std::enable_shared_from_this<PreviewService> {
public:
    static constexpr std::int64_t firstBackoffMs = 500;
    static constexpr std::int64_t maxBackoffMs = 10'000;

    struct Dependencies {
        boost::asio::any_io_executor executor;
        // nullopt while signed out; an empty id when the sign-in names no user.
        std::function<std::optional<std::string>()> signedInUser;
        // The device token sent as Bearer authorization; none sends no authorization.
        std::function<boost::asio::awaitable<std::optional<std::string>>()> deviceToken;
        std::string hostDeviceId;
        // The gateway's address text ("host" or "host:port"), and a PEM trusted besides the system's roots.
        std::string gatewayAddress;
        std::string extraTrustAnchorPem;
        std::shared_ptr<PreviewLocalProxy> proxy;
        PreviewSessionCache* sessions = &PreviewSessionCache::shared();
        // Standard-output lines; printPreviewLine when unset.
        std::function<void(const std::string&)> print;
        // The system log's default handle; the journal when unset.
        std::function<void(const std::string&)> systemLog;
        // statusText or lastError changed (called on the strand).
        std::function<void()> changed;
    };

    static std::shared_ptr<PreviewService> create(Dependencies dependencies);
    // The program's: the gateway settings, the shared local sessions, the app builds' install
    // handlers and the disk-work runner their artifacts are read on.
    static Dependencies hostDependencies(boost::asio::any_io_executor executor,
                                         std::function<std::optional<std::string>()> signedInUser,
                                         std::function<boost::asio::awaitable<std::optional<std::string>>()> deviceToken,
                                         std::string hostDeviceId,
                                         std::shared_ptr<InstallDownloadHandlers> installHandlers,
                                         std::shared_ptr<DiskWorkRunner> diskWork = nullptr);

    // Both may be called from any thread; the work runs on the strand.
    void start();
    void stop();

    std::string statusText() const;
    std::optional<std::string> lastError() const;
    std::int64_t nextBackoffMs() const;
    std::size_t openWebSockets() const { return webSockets_->count(); }

private:
    struct Loop;
    struct Relays;
    explicit PreviewService(Dependencies dependencies);

    void startOnStrand();
    void stopOnStrand();
    boost::asio::awaitable<void> runLoop(std::shared_ptr<Loop> loop);
    boost::asio::awaitable<void> connect(std::shared_ptr<Loop> loop, std::shared_ptr<PreviewStreamWriter> writer,
                                         std::string uid);
    boost::asio::awaitable<void> produceRequests(std::shared_ptr<Loop> loop, std::shared_ptr<PreviewStreamWriter> writer,
                                                 proto::PreviewGateway::RequestWriter requests, std::string uid);
    boost::asio::awaitable<void> readResponses(std::shared_ptr<Loop> loop,
                                               proto::PreviewGateway::StreamingResponse& response);
    boost::asio::awaitable<void> backOff(std::shared_ptr<Loop> loop);
    static boost::asio::awaitable<void> dispatch(std::weak_ptr<PreviewService> weak,
                                                 proto::PreviewGateway::ServerMessage message);
    // Runs an HTTP relay of the stream the relays belong to, until it ends or the stream does.
    void spawnRelay(const std::shared_ptr<Relays>& relays, tamzil::v1::preview::PreviewRequest request,
                    std::shared_ptr<PreviewStreamWriter> writer);
    static void endRelays(const std::shared_ptr<Relays>& relays);
    boost::asio::awaitable<void> handleServerMessage(proto::PreviewGateway::ServerMessage message);
    std::shared_ptr<PreviewStreamWriter> currentWriter() const { return streamWriter_; }

    void setStatus(std::string text, std::optional<std::optional<std::string>> error = std::nullopt);
    void print(const std::string& line) const;
    std::string gatewayName() const;

    Dependencies deps_;
    boost::asio::strand<boost::asio::any_io_executor> strand_;
    std::shared_ptr<PreviewWebSockets> webSockets_;

    // On the strand only.
    std::shared_ptr<Loop> task_;
    std::shared_ptr<PreviewStreamWriter> streamWriter_;
    std::shared_ptr<Relays> relays_;  // those of streamWriter_'s stream

    mutable std::mutex mutex_;  // the published fields, read from any thread
    std::string statusText_ = "idle";
    std::optional<std::string> lastError_;
    std::int64_t nextBackoffMs_ = firstBackoffMs;
};

}  // namespace tamzil::host
