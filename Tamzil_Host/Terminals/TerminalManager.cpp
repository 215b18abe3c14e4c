// Serves the terminal family over the session registry, and fetches loopback URLs for proxy_fetch.
#include "Tamzil_Host/Terminals/TerminalManager.hpp"

#include "Tamzil_Host/BusDispatch/BrokerError.hpp"
#include "Tamzil_Host/BusDispatch/BusMethodAdapter.hpp"
#include "Tamzil_Host/BusDispatch/WorkspaceCwd.hpp"
#include "Tamzil_Host/Terminals/LoopbackFetch.hpp"
#include "Tamzil_Host/Terminals/WorkspaceRelativeCwd.hpp"
#include "TamzilBus/BusError.hpp"
#include "TamzilBus/BusHeader.hpp"
#include "TamzilBus/BusSubjects.hpp"
#include "TamzilBus/WaitingBytesBudget.hpp"
#include "TamzilProto/MessageDecoding.hpp"

#include <algorithm>

namespace tamzil::host {

namespace terminal = v1::terminal;

namespace {

LogMetadata boundFields(const std::string& sessionId, const std::string& subject) {
    return {{"sessionId", sessionId}, {"subject", subject}};
}

LogMetadata attachFields(const std::string& sessionId, const std::optional<std::string>& subject, std::int64_t snapshot,
                         std::size_t buffered) {
    return {{"sessionId", sessionId}, {"subject", subject.value_or("(none)")}, {"offsetSnapshot", snapshot}, {"bufferedBytes", buffered}};
}

// The device of a client-lane call, whose trust its grants ask; none for a call of no device.
std::optional<TerminalCaller> callerOf(const bus::BusRequestContext& context, const std::string& userId) {
    if (context.lane == bus::BusLane::service || !context.fromDevice || context.fromDevice->empty()) return std::nullopt;
    return TerminalCaller{userId, *context.fromDevice};
}

LogMetadata fetchFields(const std::string& host, std::int32_t status, std::size_t bodyBytes) {
    return {{"host", host}, {"status", std::to_string(status)}, {"bodyBytes", std::to_string(bodyBytes)}};
}

}  // namespace

TerminalManager::TerminalManager(std::shared_ptr<TerminalSessionRegistry> registry, RemoteLogger& logger,
                                 std::shared_ptr<DiskWorkRunner> diskWork)
    : registry_(std::move(registry)),
      logger_(logger),
      diskWork_(diskWork ? std::move(diskWork) : std::make_shared<DiskWorkRunner>(DiskWorkRunner::Limits{})) {}

const BusMethodTable& TerminalManager::methodTable() {
    if (table_) return *table_;
    const std::weak_ptr<TerminalManager> weak = weak_from_this();
    auto manager = [weak] {
        auto strong = weak.lock();
        if (!strong) throw BrokerError::application("terminal service stopped", bus::BusErrorCode::unavailable);
        return strong;
    };
    BusMethodTable table;
    table.emplace("create", [manager](std::string payload, bus::BusRequestContext context, std::string userId) {
        return manager()->createEntry(std::move(payload), std::move(context), std::move(userId));
    });
    table.emplace("resize", BusMethodAdapter<terminal::ResizeRequest, terminal::ResizeResponse>::plain(
                                [manager](terminal::ResizeRequest request) { return manager()->resize(request); }));
    table.emplace("rename", BusMethodAdapter<terminal::RenameRequest, terminal::RenameResponse>::plain(
                                [manager](terminal::RenameRequest request) { return manager()->rename(request); }));
    table.emplace("input", BusMethodAdapter<terminal::InputRequest, terminal::InputRequest>::emptyReply(
                               [manager](terminal::InputRequest request) {
                                   manager()->input(request);
                                   return true;
                               }));
    table.emplace("list", BusMethodAdapter<terminal::ListRequest, terminal::ListResponse>::contextAndUser(
                              [manager](terminal::ListRequest request, const bus::BusRequestContext& context,
                                        const std::string&) { return manager()->list(std::move(request), context.startBy); }));
    table.emplace("proxy_fetch", BusMethodAdapter<terminal::ProxyFetchRequest, terminal::ProxyFetchResponse>::contextAndUser(
                                     [manager](terminal::ProxyFetchRequest request, const bus::BusRequestContext& context,
                                               const std::string&) {
                                         return manager()->proxyFetch(std::move(request), context.waitingBytes);
                                     }));
    table.emplace("close", BusMethodAdapter<terminal::CloseRequest, terminal::CloseResponse>::plain(
                               [manager](terminal::CloseRequest request) { return manager()->close(request); }));
    table.emplace("attach", [manager](std::string payload, bus::BusRequestContext context, std::string userId) {
        return manager()->attachEntry(std::move(payload), std::move(context), std::move(userId));
    });
    table_ = std::move(table);
    return *table_;
}

std::optional<std::string> TerminalManager::validatedStreamSubject(const bus::BusRequestContext& context,
                                                                   const std::string& userId) {
    if (!context.streamSubject || context.streamSubject->empty()) return std::nullopt;
    if (bus::BusSubjects::isDeviceEventSubject(*context.streamSubject, userId)) return context.streamSubject;
    throw bus::BusError::application("stream subject escapes the caller's device.event namespace",
                                     bus::BusErrorCode::invalidArgument);
}

std::int32_t TerminalManager::clampedSize(std::int32_t requested, std::int32_t fallback) {
    if (requested == 0) return fallback;
    return std::clamp(requested, 1, maximumSize);
}

void TerminalManager::requireSessionId(const std::string& sessionId) {
    if (sessionId.empty()) throw BrokerError::application("session_id is required", bus::BusErrorCode::invalidArgument);
}

void TerminalManager::requireSendable(const std::string& method, const terminal::ProxyFetchRequest& request) {
    if (!LoopbackFetch::isToken(method)) throw BrokerError::application("invalid method", bus::BusErrorCode::invalidArgument);
    for (const auto& [name, value] : request.headers())
        if (!LoopbackFetch::isToken(name) || !LoopbackFetch::isFieldValue(value))
            throw BrokerError::application("invalid header", bus::BusErrorCode::invalidArgument);
}

boost::asio::awaitable<bus::BusRpcReply> TerminalManager::createEntry(std::string payload, bus::BusRequestContext context,
                                                                      std::string userId) {
    const auto subject = validatedStreamSubject(context, userId);
    const auto request = proto::decode<terminal::CreateRequest>(payload);
    const auto ownerRoom = context.senderScopedKey(userId);
    std::optional<TerminalStreamBinding> stream;
    if (subject) stream = TerminalStreamBinding{*subject, userId};
    auto caller = callerOf(context, userId);
    std::optional<std::string> ownerUserId = userId;
    const auto response = co_await createSessionBounded(request, ownerRoom, stream, std::move(ownerUserId), std::move(caller),
                                                        context.startBy);
    if (subject)
        logger_.log("info", "natsrpc", "terminal stream bound on create", boundFields(response.session_id(), *subject));
    bus::BusRpcReply reply;
    response.SerializeToString(&reply.payload);
    co_return reply;
}

boost::asio::awaitable<terminal::CreateResponse> TerminalManager::createSessionBounded(
    terminal::CreateRequest request, std::string ownerRoom, std::optional<TerminalStreamBinding> stream,
    std::optional<std::string> ownerUserId, std::optional<TerminalCaller> caller, WorkStartBy startBy) {
    // Kept alive here: the check's answer may come after the manager's table is gone.
    const std::shared_ptr<DiskWorkRunner> runner = diskWork_;
    const auto registry = registry_;
    const auto root = co_await resolveWorkspaceCwd(*runner, request.has_workspace() ? request.workspace().cwd() : std::string(),
                                                   startBy);
    auto shell = co_await registry->prepareShell(startBy);
    co_return createSessionIn(root, request, ownerRoom, std::move(stream), std::move(ownerUserId), caller, std::move(shell));
}

terminal::CreateResponse TerminalManager::createSession(const terminal::CreateRequest& request, const std::string& ownerRoom,
                                                        std::optional<TerminalStreamBinding> stream,
                                                        std::optional<std::string> ownerUserId,
                                                        const std::optional<TerminalCaller>& caller) {
    const auto root = resolveWorkspaceCwd(request.has_workspace() ? request.workspace().cwd() : std::string());
    return createSessionIn(root, request, ownerRoom, std::move(stream), std::move(ownerUserId), caller);
}

terminal::CreateResponse TerminalManager::createSessionIn(const std::filesystem::path& root,
                                                          const terminal::CreateRequest& request, const std::string& ownerRoom,
                                                          std::optional<TerminalStreamBinding> stream,
                                                          std::optional<std::string> ownerUserId,
                                                          const std::optional<TerminalCaller>& caller,
                                                          std::optional<TerminalSessionRegistry::PreparedShell> shell) {
    const auto directory = resolveSessionCwd(root, request.cwd());
    const auto cols = clampedSize(request.cols(), defaultCols);
    const auto rows = clampedSize(request.rows(), defaultRows);
    const auto sessionId =
        shell ? registry_->create(std::move(*shell), directory.string(), cols, rows, request.workspace(), ownerRoom,
                                  request.name(), std::move(stream), std::move(ownerUserId), caller)
              : registry_->create(directory.string(), cols, rows, request.workspace(), ownerRoom, request.name(),
                                  std::move(stream), std::move(ownerUserId), caller);
    const auto entry = registry_->snapshot(sessionId);
    registry_->publishChange(request.workspace());
    terminal::CreateResponse response;
    if (entry) {
        response.set_session_id(entry->session_id());
        response.set_pid(entry->pid());
        response.set_shell(entry->shell());
        response.set_cols(entry->cols());
        response.set_rows(entry->rows());
        response.set_created_at_ms(entry->created_at_ms());
        response.set_name(entry->name());
    }
    return response;
}

terminal::ResizeResponse TerminalManager::resize(const terminal::ResizeRequest& request) {
    requireSessionId(request.session_id());
    registry_->resize(request.session_id(), clampedSize(request.cols(), defaultCols), clampedSize(request.rows(), defaultRows));
    terminal::ResizeResponse response;
    response.set_resized(true);
    return response;
}

terminal::RenameResponse TerminalManager::rename(const terminal::RenameRequest& request) {
    requireSessionId(request.session_id());
    registry_->rename(request.session_id(), request.name());
    if (const auto workspace = registry_->workspaceOf(request.session_id())) registry_->publishChange(*workspace);
    terminal::RenameResponse response;
    response.set_renamed(true);
    return response;
}

void TerminalManager::input(const terminal::InputRequest& request) {
    requireSessionId(request.session_id());
    registry_->input(request.session_id(), request.data());
}

boost::asio::awaitable<terminal::ListResponse> TerminalManager::list(terminal::ListRequest request, WorkStartBy startBy) const {
    std::optional<std::string> filter;
    terminal::ListResponse response;
    if (request.has_workspace()) {
        // Kept alive here: the check's answer may come after the manager's table is gone.
        const std::shared_ptr<DiskWorkRunner> runner = diskWork_;
        std::string failure;
        try {
            auto checking = resolveWorkspaceCwd(*runner, request.workspace().cwd(), startBy);
            filter = (co_await std::move(checking)).string();
        } catch (const BrokerError& error) {
            // What the check itself refuses; a disk that does not answer is the caller's to hear.
            failure = error.what();
        }
        if (!filter) {
            // A workspace that can no longer be resolved lists nothing, never every session of the host.
            logger_.log("debug", "natsrpc", "terminal list of an unresolvable workspace", {{"error", failure}});
            co_return response;
        }
    }
    for (auto& entry : registry_->list(filter)) *response.add_sessions() = std::move(entry);
    co_return response;
}

terminal::CloseResponse TerminalManager::close(const terminal::CloseRequest& request) {
    terminal::CloseResponse response;
    response.set_closed(close(request.session_id()));
    return response;
}

bool TerminalManager::close(const std::string& sessionId) {
    requireSessionId(sessionId);
    return registry_->close(sessionId);
}

bool TerminalManager::sessionExists(const std::string& sessionId) const {
    return registry_->snapshot(sessionId).has_value();
}

boost::asio::awaitable<bus::BusRpcReply> TerminalManager::attachEntry(std::string payload, bus::BusRequestContext context,
                                                                      std::string userId) {
    const auto request = proto::decode<terminal::AttachRequest>(payload);
    requireSessionId(request.session_id());
    const auto subject = validatedStreamSubject(context, userId);
    const auto ownerRoom = context.senderScopedKey(userId);
    std::optional<TerminalStreamBinding> stream;
    if (subject) stream = TerminalStreamBinding{*subject, userId};
    auto attachment = registry_->attach(request.session_id(), ownerRoom, stream, callerOf(context, userId));
    logger_.log("info", "natsrpc", "terminal attach over bus",
                attachFields(request.session_id(), subject, attachment.offsetSnapshot, attachment.replayTail.size()));
    terminal::AttachResponse response;
    response.set_buffered_output(std::move(attachment.replayTail));
    bus::BusRpcReply reply;
    response.SerializeToString(&reply.payload);
    reply.headers[std::string(bus::BusHeader::offsetSnapshot)] = std::to_string(attachment.offsetSnapshot);
    co_return reply;
}

boost::asio::awaitable<terminal::ProxyFetchResponse> TerminalManager::proxyFetch(
    terminal::ProxyFetchRequest request, std::shared_ptr<bus::WaitingBytesBudget> waitingBytes) {
    const auto url = LoopbackUrl::parse(request.url());
    if (!url) throw BrokerError::application("invalid url", bus::BusErrorCode::invalidArgument);
    if (!url->isLoopback())
        throw BrokerError::application("proxy_fetch only allows loopback URLs", bus::BusErrorCode::invalidArgument);
    const std::string method = request.method().empty() ? std::string("GET") : request.method();
    requireSendable(method, request);
    std::map<std::string, std::string> headers(request.headers().begin(), request.headers().end());
    bus::WaitingBytesCharge gathered(std::move(waitingBytes));
    auto fetched = co_await LoopbackFetch::fetch(*url, method, std::move(headers), gathered);
    terminal::ProxyFetchResponse response;
    response.set_status(fetched.status);
    for (const auto& [name, value] : fetched.headers) (*response.mutable_headers())[name] = value;
    const std::size_t bodyBytes = fetched.body.size();
    response.set_body(std::move(fetched.body));
    logger_.log("info", "natsrpc", "terminal proxy_fetch replayed", fetchFields(url->host, fetched.status, bodyBytes));
    co_return response;
}

}  // namespace tamzil::host
