// The "terminal" bus family: create, resize, rename, input, list, proxy_fetch, close and attach.
#pragma once

#include "Tamzil_Host/BusDispatch/BusMethodTable.hpp"
#include "Tamzil_Host/HostServices/RemoteLogger.hpp"
#include "Tamzil_Host/Processes/DiskWorkRunner.hpp"
#include "Tamzil_Host/Terminals/TerminalSessionRegistry.hpp"
#include "tamzil/v1/terminal/terminal.pb.h"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace tamzil::host {

class TerminalManager : public std::enable_shared_from_this<TerminalManager> {
public:
    static constexpr std::int32_t defaultCols = 80;
    static constexpr std::int32_t defaultRows = 24;
    static constexpr std::int32_t maximumSize = 500;

    // diskWork: where a create's and a list's workspace check (a stat) runs within its bound; one
    // of its own when none is given.
    TerminalManager(std::shared_ptr<TerminalSessionRegistry> registry, RemoteLogger& logger,
                    std::shared_ptr<DiskWorkRunner> diskWork = nullptr);

    // Built once; the entries hold the manager weakly.
    const BusMethodTable& methodTable();

    // The operations the managed workspace services use as well. A session without
    // an owner user belongs to the user signed in now.
    v1::terminal::CreateResponse createSession(const v1::terminal::CreateRequest& request, const std::string& ownerRoom,
                                               std::optional<TerminalStreamBinding> stream,
                                               std::optional<std::string> ownerUserId = std::nullopt,
                                               const std::optional<TerminalCaller>& caller = std::nullopt);
    // As createSession, with the workspace check and the shell's start-up files on the
    // disk-work runner within their bounds: for callers on the I/O threads.
    boost::asio::awaitable<v1::terminal::CreateResponse> createSessionBounded(
        v1::terminal::CreateRequest request, std::string ownerRoom, std::optional<TerminalStreamBinding> stream,
        std::optional<std::string> ownerUserId = std::nullopt, std::optional<TerminalCaller> caller = std::nullopt,
        WorkStartBy startBy = std::nullopt);
    void input(const v1::terminal::InputRequest& request);
    // Throws only for an empty id.
    bool close(const std::string& sessionId);
    bool sessionExists(const std::string& sessionId) const;

    v1::terminal::ResizeResponse resize(const v1::terminal::ResizeRequest& request);
    v1::terminal::RenameResponse rename(const v1::terminal::RenameRequest& request);
    // The workspace's check runs on the runner within its bound; a disk that does not answer
    // is answered with the folder's path.
    boost::asio::awaitable<v1::terminal::ListResponse> list(v1::terminal::ListRequest request,
                                                            WorkStartBy startBy = std::nullopt) const;
    v1::terminal::CloseResponse close(const v1::terminal::CloseRequest& request);
    // The body gathered is charged to waitingBytes (none: uncharged); past it the call fails with its refusal.
    boost::asio::awaitable<v1::terminal::ProxyFetchResponse> proxyFetch(
        v1::terminal::ProxyFetchRequest request, std::shared_ptr<bus::WaitingBytesBudget> waitingBytes = nullptr);

    // The caller's stream subject, nullopt for none; throws BusError
    // "stream subject escapes the caller's device.event namespace".
    static std::optional<std::string> validatedStreamSubject(const bus::BusRequestContext& context, const std::string& userId);
    // 0 gives the default; anything else is held to 1...500.
    static std::int32_t clampedSize(std::int32_t requested, std::int32_t fallback);

    TerminalSessionRegistry& registry() { return *registry_; }

private:
    boost::asio::awaitable<bus::BusRpcReply> createEntry(std::string payload, bus::BusRequestContext context, std::string userId);
    boost::asio::awaitable<bus::BusRpcReply> attachEntry(std::string payload, bus::BusRequestContext context, std::string userId);
    v1::terminal::CreateResponse createSessionIn(const std::filesystem::path& root, const v1::terminal::CreateRequest& request,
                                                 const std::string& ownerRoom, std::optional<TerminalStreamBinding> stream,
                                                 std::optional<std::string> ownerUserId,
                                                 const std::optional<TerminalCaller>& caller,
                                                 std::optional<TerminalSessionRegistry::PreparedShell> shell = std::nullopt);
    static void requireSessionId(const std::string& sessionId);
    // Throws BrokerError "invalid method" or "invalid header" for what would not go out as given.
    static void requireSendable(const std::string& method, const v1::terminal::ProxyFetchRequest& request);

    std::shared_ptr<TerminalSessionRegistry> registry_;
    RemoteLogger& logger_;
    std::shared_ptr<DiskWorkRunner> diskWork_;
    std::optional<BusMethodTable> table_;
};

}  // namespace tamzil::host
