// Serves preview.fetch through the local sessions, reading no more than 7 MiB, and tells which browser tokens admit a fetch.
#include "Tamzil_Host/Preview/PreviewRpcService.hpp"

#include "Tamzil_Host/BusDispatch/BusMethodAdapter.hpp"
#include "Tamzil_Host/HostServices/RemoteLogger.hpp"
#include "Tamzil_Host/Identity/DeviceToken.hpp"
#include "Tamzil_Host/Preview/PreviewExchangeDeadline.hpp"
#include "Tamzil_Host/Preview/PreviewHeaderRules.hpp"
#include "Tamzil_Host/Preview/PreviewTargets.hpp"
#include "TamzilBus/BusError.hpp"
#include "TamzilBus/BusHeader.hpp"
#include "TamzilBus/WaitingBytesBudget.hpp"
#include "TamzilProto/MessageDecoding.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>

namespace tamzil::host {

namespace asio = boost::asio;
namespace preview = tamzil::v1::preview;

namespace {

preview::PreviewResponse previewRpcError(std::string text) {
    preview::PreviewResponse response;
    response.set_status(502);
    response.add_header_lines("content-type: text/plain");
    response.set_body(std::move(text));
    return response;
}

}  // namespace

PreviewRpcService::PreviewRpcService(Dependencies dependencies, std::shared_ptr<PreviewPipeSessions> pipes)
    : dependencies_(std::move(dependencies)), pipes_(std::move(pipes)) {}

const BusMethodTable& PreviewRpcService::methodTable() {
    if (table_) return *table_;
    table_.emplace();
    (*table_)["fetch"] = BusMethodAdapter<preview::PreviewRequest, preview::PreviewResponse>::contextAndUser(
        [this](preview::PreviewRequest request, const bus::BusRequestContext& context, const std::string&) {
            return fetch(std::move(request), context.waitingBytes);
        });
    (*table_)["pipe_open"] = [pipes = pipes_](std::string payload, bus::BusRequestContext context, std::string userId) {
        return pipes->pipeOpen(std::move(payload), std::move(context), std::move(userId));
    };
    (*table_)["pipe_send"] = [pipes = pipes_](std::string payload, bus::BusRequestContext context, std::string) {
        return pipes->pipeSend(std::move(payload), std::move(context));
    };
    (*table_)["pipe_close"] = [pipes = pipes_](std::string payload, bus::BusRequestContext context, std::string) {
        return pipes->pipeClose(std::move(payload), std::move(context));
    };
    return *table_;
}

asio::awaitable<preview::PreviewResponse> PreviewRpcService::fetch(preview::PreviewRequest request,
                                                                  std::shared_ptr<bus::WaitingBytesBudget> waitingBytes) {
    const auto& target = request.target();
    const auto origins = co_await resolvePreviewTargetBounded(target);
    std::optional<PreviewLocalUrl> url;
    if (origins) url = PreviewLocalUrl::join(origins->http, request.path());
    if (!url) co_return previewRpcError("Invalid preview target (" + target + ").");

    PreviewLocalRequest local;
    local.method = previewRequestMethod(request.method());
    local.url = std::move(*url);
    const std::vector<std::string> lines(request.header_lines().begin(), request.header_lines().end());
    PreviewHeaderRules::forwardHeaderLines(lines, PreviewHeaderRules::proxyStrippedHeaders(), local.headers);
    local.body = request.body();

    std::string body;
    bus::WaitingBytesCharge gathered(std::move(waitingBytes));
    bool refused = false;
    std::unique_ptr<PreviewLocalExchange> exchange;
    // The whole body comes within the request's time-out, however slowly its bytes trickle in:
    // the call holds a place among the waiting calls, its session and a descriptor meanwhile.
    std::optional<PreviewExchangeDeadline> deadline;
    std::string failure;
    // The size named by a too-large answer: the declared one, or a bound where the end is not read.
    std::optional<std::string> tooLarge;
    try {
        const auto session = dependencies_.sessions->sessionForRequest(local.url);
        exchange = co_await session->start(local);
        const asio::any_io_executor executor = co_await asio::this_coro::executor;
        deadline.emplace(executor, *exchange, exchange->deadline());
        const auto declared = exchange->knownLength();
        if (declared && *declared > maxRpcBodyBytes) tooLarge = std::to_string(*declared);
        // A declared body is charged whole as its head comes, any other as each piece comes.
        else if (declared) gathered.makeRoom(body, static_cast<std::size_t>(*declared));
        while (!tooLarge) {
            auto piece = co_await exchange->next();
            if (piece.empty()) break;
            if (body.size() + piece.size() > maxRpcBodyBytes) {
                tooLarge = "more than " + std::to_string(maxRpcBodyBytes);
            } else {
                gathered.makeRoom(body, piece.size());
                body += piece;
            }
        }
    } catch (const std::exception& error) {
        // Past the waiting calls' byte budget: the budget's own refusal, not an unreachable server.
        const auto* busError = dynamic_cast<const bus::BusError*>(&error);
        refused = busError && busError->detail() == bus::WaitingBytesBudget::refusalText;
        if (deadline) failure = deadline->failure(error);
        else failure = error.what();
        // The bound lets go of the exchange before the exchange, and with it the connection, goes.
        deadline.reset();
        exchange.reset();
    }
    deadline.reset();
    if (refused) throw bus::BusError::application(bus::WaitingBytesBudget::refusalText, bus::BusErrorCode::unavailable);
    if (!exchange)
        co_return previewRpcError("Couldn't reach the local server at " + target + ". Make sure it's running. (" + failure + ")");
    if (tooLarge)
        co_return previewRpcError("Response too large for the RPC preview lane (" + *tooLarge + " bytes; max 7340032).");
    preview::PreviewResponse response;
    response.set_status(exchange->head().result_int());
    for (auto& line : PreviewHeaderRules::responseHeaderLines(&exchange->head())) response.add_header_lines(std::move(line));
    response.set_body(std::move(body));
    co_return response;
}

std::optional<unsigned> PreviewRpcService::browserTokenPort(const std::string& target) {
    std::string_view digits = target;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    const auto significant = digits.find_first_not_of('0');
    if (significant == std::string_view::npos) return 0u;
    if (negative || digits.size() - significant > 5) return std::nullopt;
    const auto value = std::stoul(std::string(digits.substr(significant)));
    if (value > 65535) return std::nullopt;
    return static_cast<unsigned>(value);
}

bool PreviewRpcService::acceptsBrowserToken(const std::string& method, const std::string& payload,
                                            const bus::BusRequestContext& context, const std::string& userId) const {
    if (method != "fetch") return false;
    const auto token = context.message.header(bus::BusHeader::previewBrowserToken);
    if (!token || token->empty()) return false;
    preview::PreviewRequest request;
    try {
        request = proto::decode<preview::PreviewRequest>(payload);
    } catch (const std::exception&) {
        return false;
    }
    const auto port = browserTokenPort(request.target());
    if (!port || !dependencies_.tokens) return false;
    identity::DeviceTokenClaims claims;
    try {
        claims = dependencies_.tokens->verify(*token);
    } catch (const std::exception& error) {
        if (dependencies_.logger)
            dependencies_.logger->log("warning", "preview", "browser token rejected", {{"error", error.what()}});
        return false;
    }
    if (claims.sub != userId || claims.kind != "browser") return false;
    if (!claims.scopes || std::find(claims.scopes->begin(), claims.scopes->end(), "nats:preview") == claims.scopes->end())
        return false;
    if (!claims.preview || !dependencies_.hostDeviceId || claims.preview->targetDeviceId != dependencies_.hostDeviceId())
        return false;
    const auto& ports = claims.preview->ports;
    return std::find(ports.begin(), ports.end(), static_cast<int>(*port)) != ports.end();
}

}  // namespace tamzil::host
