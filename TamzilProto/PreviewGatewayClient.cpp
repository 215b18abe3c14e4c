#include "TamzilProto/PreviewGatewayClient.hpp"

#include "TamzilProto/GatewayStreamCall.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tamzil::proto {

namespace asio = boost::asio;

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

    // Whichever side ends first ends the call and the other side with it, and its
    // failure, unwrapped, is the call's (the awaitable `||` waits for a success
    // and would wrap failures).
    auto executor = co_await asio::this_coro::executor;
    auto [order, handlerFailure, producerFailure] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, respond(call, onResponse), asio::deferred),
            asio::co_spawn(executor, produce(call, request.producer), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::deferred);
    const std::exception_ptr failure = order[0] == 0 ? handlerFailure : producerFailure;
    // Even when the caller is cancelled, the call must be over before it is let go.
    co_await asio::this_coro::reset_cancellation_state();
    call->cancel();
    co_await call->finished();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace tamzil::proto
