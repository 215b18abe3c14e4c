#include "TamzilProto/PreviewGatewayClient.hpp"

#include "TamzilProto/GatewayStreamCall.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tamzil::proto {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// The call ends with the handler, however it ends.
asio::awaitable<void> respond(std::shared_ptr<GatewayStreamCall> call,
                              const PreviewGateway::ClientProtocol::ResponseHandler& onResponse) {
    PreviewGateway::StreamingResponse response(call);
    try {
        co_await onResponse(response);
    } catch (...) {
        call->cancel();
        throw;
    }
    call->cancel();
}

asio::awaitable<void> produce(std::shared_ptr<GatewayStreamCall> call, const PreviewGateway::RequestProducer& producer) {
    try {
        co_await producer(PreviewGateway::RequestWriter(call));
    } catch (...) {
        call->cancel();
        throw;
    }
    co_await call->closeWrites();
    // The request side is done, the call is not: only the handler ends it.
    asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await never.async_wait(asio::use_awaitable);
}

}  // namespace

asio::awaitable<void> PreviewGateway::Client::performConnect(StreamingRequest request, Serializer serializer,
                                                             Deserializer deserializer, CallOptions options,
                                                             ResponseHandler onResponse) const {
    auto call = std::make_shared<GatewayStreamCall>(co_await asio::this_coro::executor, std::move(serializer),
                                                    std::move(deserializer), options);
    call->start(client_, Method::Connect::descriptor, request.metadata);

    std::exception_ptr failure;
    try {
        co_await (respond(call, onResponse) || produce(call, request.producer));
    } catch (...) {
        failure = std::current_exception();
    }
    // Even when the caller is cancelled, the call must be over before it is let go.
    co_await asio::this_coro::reset_cancellation_state();
    call->cancel();
    co_await call->finished();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace tamzil::proto
