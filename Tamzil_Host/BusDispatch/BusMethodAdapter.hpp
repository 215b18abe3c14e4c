// The one generic adapter between a family's method table and a typed service handler.
#pragma once

#include "Tamzil_Host/BusDispatch/BusMethodTable.hpp"
#include "TamzilProto/MessageDecoding.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

namespace tamzil::host {

namespace detail {

template <class T>
struct IsAwaitable : std::false_type {};
template <class T, class Executor>
struct IsAwaitable<boost::asio::awaitable<T, Executor>> : std::true_type {};

[[noreturn]] void throwEncodingFailure(const std::string& typeName);

}  // namespace detail

// Decodes the payload as Request (the project's decoding rules), hands the
// handler what its variant names, encodes the Reply it gives back. Errors of
// decoding, of the handler and of encoding leave unchanged; every reply carries
// no headers. Handlers may be synchronous (return Reply) or asynchronous
// (return awaitable<Reply>).
template <class Request, class Reply>
class BusMethodAdapter {
public:
    // handler(Request)
    template <class Handler>
    static BusMethodEntry plain(Handler handler) {
        return wrap(std::move(handler), [](Handler& h, Request& request, const bus::BusRequestContext&,
                                           const std::string&) { return h(std::move(request)); });
    }

    // handler(): the request is decoded, so a malformed payload still fails, then dropped.
    template <class Handler>
    static BusMethodEntry requestIgnored(Handler handler) {
        return wrap(std::move(handler),
                    [](Handler& h, Request&, const bus::BusRequestContext&, const std::string&) { return h(); });
    }

    // handler(Request, fromDevice)
    template <class Handler>
    static BusMethodEntry callerDevice(Handler handler) {
        return wrap(std::move(handler), [](Handler& h, Request& request, const bus::BusRequestContext& context,
                                           const std::string&) { return h(std::move(request), context.fromDevice); });
    }

    // handler(Request, fromDevice, streamSubject)
    template <class Handler>
    static BusMethodEntry callerDeviceAndStream(Handler handler) {
        return wrap(std::move(handler),
                    [](Handler& h, Request& request, const bus::BusRequestContext& context, const std::string&) {
                        return h(std::move(request), context.fromDevice, context.streamSubject);
                    });
    }

    // handler(Request, userId)
    template <class Handler>
    static BusMethodEntry sessionUser(Handler handler) {
        return wrap(std::move(handler), [](Handler& h, Request& request, const bus::BusRequestContext&,
                                           const std::string& userId) { return h(std::move(request), userId); });
    }

    // handler(Request, userId, fromDevice)
    template <class Handler>
    static BusMethodEntry userAndCallerDevice(Handler handler) {
        return wrap(std::move(handler),
                    [](Handler& h, Request& request, const bus::BusRequestContext& context, const std::string& userId) {
                        return h(std::move(request), userId, context.fromDevice);
                    });
    }

    // handler(Request, userId, fromDevice, streamSubject)
    template <class Handler>
    static BusMethodEntry userCallerDeviceAndStream(Handler handler) {
        return wrap(std::move(handler),
                    [](Handler& h, Request& request, const bus::BusRequestContext& context, const std::string& userId) {
                        return h(std::move(request), userId, context.fromDevice, context.streamSubject);
                    });
    }

    // handler(Request, context, userId)
    template <class Handler>
    static BusMethodEntry contextAndUser(Handler handler) {
        return wrap(std::move(handler),
                    [](Handler& h, Request& request, const bus::BusRequestContext& context, const std::string& userId) {
                        return h(std::move(request), context, userId);
                    });
    }

    // handler(Request); whatever it returns is dropped and the reply is zero bytes.
    template <class Handler>
    static BusMethodEntry emptyReply(Handler handler) {
        return [handler = std::move(handler)](std::string payload, bus::BusRequestContext context,
                                              std::string userId) mutable {
            return serveEmpty(handler, std::move(payload), std::move(context), std::move(userId));
        };
    }

private:
    template <class Handler, class Call>
    static BusMethodEntry wrap(Handler handler, Call call) {
        return [handler = std::move(handler), call](std::string payload, bus::BusRequestContext context,
                                                    std::string userId) mutable {
            return serve(handler, call, std::move(payload), std::move(context), std::move(userId));
        };
    }

    // The handler, the request and the context live in this frame, so a handler
    // taking them by reference may await freely.
    template <class Handler, class Call>
    static boost::asio::awaitable<bus::BusRpcReply> serve(Handler handler, Call call, std::string payload,
                                                          bus::BusRequestContext context, std::string userId) {
        std::optional<Request> request(proto::decode<Request>(payload));
        std::string().swap(payload);
        auto result = call(handler, *request, context, userId);
        if constexpr (detail::IsAwaitable<decltype(result)>::value) {
            Reply reply = co_await std::move(result);
            request.reset();
            co_return encode(reply);
        } else {
            request.reset();
            co_return encode(result);
        }
    }

    template <class Handler>
    static boost::asio::awaitable<bus::BusRpcReply> serveEmpty(Handler handler, std::string payload,
                                                               bus::BusRequestContext, std::string) {
        Request request = proto::decode<Request>(payload);
        auto result = handler(std::move(request));
        if constexpr (detail::IsAwaitable<decltype(result)>::value) co_await std::move(result);
        co_return bus::BusRpcReply{};
    }

    static bus::BusRpcReply encode(const Reply& reply) {
        bus::BusRpcReply out;
        if (!reply.SerializeToString(&out.payload)) detail::throwEncodingFailure(reply.GetTypeName());
        return out;
    }
};

}  // namespace tamzil::host
