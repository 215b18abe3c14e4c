// The generic method adapter: decoding, each variant's inputs, encoding, errors.
#include "Tamzil_Host/BusDispatch/BrokerError.hpp"
#include "Tamzil_Host/BusDispatch/BusMethodAdapter.hpp"
#include "TamzilProto/DecodeError.hpp"
#include "tamzil/v1/system/system.pb.h"
#include "tests/support/IoThread.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace tamzil::host {
namespace {

namespace sys = tamzil::v1::system;
using Adapter = BusMethodAdapter<sys::PingRequest, sys::PingResponse>;

bus::BusRequestContext contextFrom(std::optional<std::string> device, std::optional<std::string> stream) {
    bus::BusRequestContext context;
    context.event = "system.ping";
    context.fromDevice = std::move(device);
    context.streamSubject = std::move(stream);
    return context;
}

std::string encoded(const google::protobuf::Message& message) { return message.SerializeAsString(); }

boost::asio::awaitable<sys::PingResponse> echoLater(const sys::PingRequest& request) {
    // A suspension between receiving the request and using it.
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    sys::PingResponse response;
    response.set_nonce(request.nonce());
    response.set_sent_at_ms(request.sent_at_ms());
    co_return response;
}

class BusMethodAdapterTest : public ::testing::Test {
protected:
    bus::BusRpcReply call(const BusMethodEntry& entry, std::string payload,
                          bus::BusRequestContext context = contextFrom(std::nullopt, std::nullopt),
                          std::string userId = "user-1") {
        return io.run(entry(std::move(payload), std::move(context), std::move(userId)));
    }

    testing::IoThread io;
};

TEST_F(BusMethodAdapterTest, AsynchronousHandlerKeepsTheRequestAcrossItsAwaits) {
    const auto entry = Adapter::plain(&echoLater);
    sys::PingRequest request;
    request.set_nonce("n-1");
    request.set_sent_at_ms(42);
    const auto reply = call(entry, encoded(request));
    sys::PingResponse response;
    ASSERT_TRUE(response.ParseFromString(reply.payload));
    EXPECT_EQ(response.nonce(), "n-1");
    EXPECT_EQ(response.sent_at_ms(), 42);
    EXPECT_TRUE(reply.headers.empty());
}

TEST_F(BusMethodAdapterTest, EmptyPayloadIsTheDefaultRequestAndDefaultReplyIsZeroBytes) {
    bool called = false;
    const auto entry = Adapter::plain([&called](sys::PingRequest request) {
        called = true;
        EXPECT_EQ(request.nonce(), "");
        return sys::PingResponse();
    });
    EXPECT_EQ(call(entry, "").payload, "");
    EXPECT_TRUE(called);
}

TEST_F(BusMethodAdapterTest, UnknownFieldsAreAcceptedAndMalformedPayloadsNeverReachTheHandler) {
    int calls = 0;
    const auto plain = Adapter::plain([&calls](sys::PingRequest) {
        ++calls;
        return sys::PingResponse();
    });
    const auto ignored = Adapter::requestIgnored([&calls] {
        ++calls;
        return sys::PingResponse();
    });
    const std::string unknownField("\xa0\x06\x07", 3);  // field 100, varint 7
    EXPECT_EQ(call(plain, unknownField).payload, "");
    EXPECT_EQ(call(ignored, unknownField).payload, "");
    EXPECT_EQ(calls, 2);

    const std::string truncated("\x12\x05" "ab", 4);
    EXPECT_THROW(call(plain, truncated), proto::DecodeError);
    EXPECT_THROW(call(ignored, truncated), proto::DecodeError);
    EXPECT_EQ(calls, 2);
}

TEST_F(BusMethodAdapterTest, EachVariantHandsTheHandlerItsInputs) {
    const auto context = contextFrom("phone-1", "device.event.u.phone-1.stream");
    std::vector<std::string> seen;
    auto note = [&seen](std::string text) {
        seen.push_back(std::move(text));
        return sys::PingResponse();
    };
    const auto orNone = [](const std::optional<std::string>& value) { return value.value_or("<none>"); };

    call(Adapter::callerDevice([&](sys::PingRequest, std::optional<std::string> device) { return note(orNone(device)); }),
         "", context);
    call(Adapter::callerDevice([&](sys::PingRequest, std::optional<std::string> device) { return note(orNone(device)); }),
         "");
    call(Adapter::callerDeviceAndStream([&](sys::PingRequest, std::optional<std::string> device,
                                            std::optional<std::string> stream) {
             return note(orNone(device) + "|" + orNone(stream));
         }),
         "", context);
    call(Adapter::sessionUser([&](sys::PingRequest, std::string user) { return note(user); }), "", context, "user-9");
    call(Adapter::userAndCallerDevice([&](sys::PingRequest, std::string user, std::optional<std::string> device) {
             return note(user + "|" + orNone(device));
         }),
         "", context, "user-9");
    call(Adapter::contextAndUser([&](sys::PingRequest, const bus::BusRequestContext& c, std::string user) {
             return note(c.event + "|" + user);
         }),
         "", context, "user-9");

    const std::vector<std::string> expected = {
        "phone-1", "<none>", "phone-1|device.event.u.phone-1.stream", "user-9", "user-9|phone-1", "system.ping|user-9",
    };
    EXPECT_EQ(seen, expected);
}

TEST_F(BusMethodAdapterTest, EmptyReplyDropsWhatTheHandlerReturns) {
    sys::PingRequest request;
    request.set_nonce("run-1");
    std::string seen;
    const auto entry = Adapter::emptyReply([&seen](sys::PingRequest r) {
        seen = r.nonce();
        sys::PingResponse dropped;
        dropped.set_nonce("not sent");
        return dropped;
    });
    const auto reply = call(entry, encoded(request));
    EXPECT_EQ(reply.payload, "");
    EXPECT_TRUE(reply.headers.empty());
    EXPECT_EQ(seen, "run-1");
}

TEST_F(BusMethodAdapterTest, HandlerErrorsLeaveUnchanged) {
    const auto entry = Adapter::plain([](sys::PingRequest) -> sys::PingResponse {
        throw BrokerError::application("no such run", bus::BusErrorCode::notFound);
    });
    try {
        call(entry, "");
        FAIL() << "no error";
    } catch (const BrokerError& error) {
        EXPECT_EQ(error.message(), "no such run");
        EXPECT_EQ(error.code(), bus::BusErrorCode::notFound);
    }
}

}  // namespace
}  // namespace tamzil::host
