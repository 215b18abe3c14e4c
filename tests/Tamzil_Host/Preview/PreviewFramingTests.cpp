// The stream writer and the framing of answers on the gateway stream.
#include "Tamzil_Host/Preview/PreviewFraming.hpp"
#include "tests/support/IoThread.hpp"
#include "PreviewTestSupport.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include <future>

namespace tamzil::host {
namespace {

using tamzil::testing::IoThread;

TEST(PreviewFraming, CutsBodiesIntoChunksAndAnEndChunk) {
    const std::vector<std::pair<std::size_t, std::vector<std::size_t>>> cases{
        {0, {0}},
        {524288, {524288, 0}},
        {524289, {524288, 1, 0}},
        {1048576, {524288, 524288, 0}},
        {1048577, {524288, 524288, 1, 0}},
    };
    IoThread io;
    for (const auto& [size, sizes] : cases) {
        tamzil::testing::PreviewRecordedStream stream(io);
        std::string body(size, 'x');
        for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>(i % 253);
        io.run(PreviewFraming::sendBodyInChunks("s1", body, stream.writer));
        const auto messages = stream.sink->messages();
        ASSERT_EQ(messages.size(), sizes.size()) << size;
        std::string joined;
        for (std::size_t i = 0; i < messages.size(); ++i) {
            const auto& chunk = messages[i].http_body_chunk();
            EXPECT_EQ(chunk.session_id(), "s1");
            EXPECT_EQ(chunk.data().size(), sizes[i]) << size << " chunk " << i;
            EXPECT_EQ(chunk.end_of_stream(), i + 1 == messages.size());
            joined += chunk.data();
        }
        EXPECT_EQ(joined, body);
    }
}

TEST(PreviewFraming, ErrorAnswersHaveTwoLinesAndPlainText) {
    const auto response = PreviewFraming::gatewayErrorResponse(502, "Invalid path", "Couldn't construct a URL for the local server.");
    EXPECT_EQ(response.status(), 502u);
    ASSERT_EQ(response.header_lines_size(), 2);
    EXPECT_EQ(response.header_lines(0), "content-type: text/plain");
    EXPECT_EQ(response.header_lines(1), "x-tamzil-gateway-error: Invalid path");
    EXPECT_EQ(response.body(), "Couldn't construct a URL for the local server.");
    EXPECT_FALSE(response.streaming());
}

TEST(PreviewStreamWriter, DropsWritesBeforeTheStreamOpens) {
    IoThread io;
    auto writer = std::make_shared<PreviewStreamWriter>(io.executor());
    ::testing::internal::CaptureStdout();
    const bool sent = io.run(writer->send({}));
    const auto printed = ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(sent);
    EXPECT_EQ(printed, "[Preview] stream write dropped: writer unavailable\n");
}

TEST(PreviewStreamWriter, KeepsTryingAfterAFailedWrite) {
    IoThread io;
    tamzil::testing::PreviewRecordedStream stream(io);
    stream.sink->failing = true;
    ::testing::internal::CaptureStdout();
    const bool failed = io.run(stream.writer->send({}));
    const auto printed = ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(failed);
    EXPECT_TRUE(printed.starts_with("[Preview] stream write failed: ")) << printed;
    stream.sink->failing = false;
    EXPECT_TRUE(io.run(stream.writer->send({})));
    EXPECT_EQ(stream.sink->messages().size(), 1u);
}

// The service's loop uses its writers under its own cancellation, on the strand the writers are
// made from: a stop landing while the writer's strand hands the result back must leave nothing of
// that hop behind to be reached afterwards (the sanitizers end the run when it is).
TEST(PreviewStreamWriter, ACallerStoppedWhileTheWritersStrandAnswersEndsCleanly) {
    namespace asio = boost::asio;
    using RequestWriter = proto::PreviewGateway::RequestWriter;
    struct Case {
        const char* name;
        bool installFirst;
        std::function<asio::awaitable<void>(std::shared_ptr<PreviewStreamWriter>, RequestWriter)> step;
    };
    const std::vector<Case> cases{
        {"install", false,
         [](std::shared_ptr<PreviewStreamWriter> writer, RequestWriter requests) -> asio::awaitable<void> {
             co_await writer->installWriter(std::move(requests));
         }},
        {"send", true,
         [](std::shared_ptr<PreviewStreamWriter> writer, RequestWriter) -> asio::awaitable<void> {
             proto::PreviewGateway::ClientMessage message;
             message.mutable_hello()->set_user_id("u1");
             co_await writer->send(std::move(message));
         }},
    };
    IoThread io;
    const auto strand = asio::make_strand(io.executor());
    for (const auto& test : cases) {
        const auto sink = std::make_shared<tamzil::testing::PreviewRecordingSink>();
        const auto writer = std::make_shared<PreviewStreamWriter>(strand);
        if (test.installFirst) io.run(writer->installWriter(RequestWriter(sink)));
        asio::cancellation_signal stop;
        std::promise<void> ended;
        asio::post(strand, [&] {
            // In one turn of the strand: the stop is queued, then the caller runs into the writer's strand,
            // whose answer is queued behind the stop. The stop thus lands while the answer is on its way.
            asio::post(strand, [&] { stop.emit(asio::cancellation_type::terminal); });
            asio::co_spawn(strand, test.step(writer, RequestWriter(sink)),
                           asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr) { ended.set_value(); }));
        });
        ASSERT_EQ(ended.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready) << test.name;
        // A later write passes the writer's strand after whatever it still held for the hop.
        EXPECT_TRUE(io.run(writer->send({}))) << test.name;
        EXPECT_EQ(sink->messages().size(), test.installFirst ? 2u : 1u) << test.name;
    }
}

TEST(PreviewFraming, SendsResponsesUnderTheSessionId) {
    IoThread io;
    tamzil::testing::PreviewRecordedStream stream(io);
    io.run(PreviewFraming::sendResponse("abc", PreviewFraming::head(201, {"a: b"}, true), stream.writer));
    const auto messages = stream.sink->messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].http_response().session_id(), "abc");
    EXPECT_EQ(messages[0].http_response().response().status(), 201u);
    EXPECT_TRUE(messages[0].http_response().response().streaming());
}

TEST(PreviewFraming, SendsABodyOverTheMessageLimitAsChunks) {
    IoThread io;
    tamzil::testing::PreviewRecordedStream stream(io);
    const auto size = PreviewFraming::largestSingleBody + 1;
    auto whole = PreviewFraming::head(200, {"content-type: application/octet-stream"}, false);
    whole.set_body(std::string(size, 'z'));
    io.run(PreviewFraming::sendResponse("big", std::move(whole), stream.writer));
    const auto messages = stream.sink->messages();
    ASSERT_EQ(messages.size(), size / PreviewFraming::chunkBytes + 3);  // head, full chunks, one byte, end
    const auto& head = messages.front().http_response().response();
    EXPECT_TRUE(head.streaming());
    EXPECT_TRUE(head.body().empty());
    EXPECT_EQ(head.header_lines(0), "content-type: application/octet-stream");
    std::size_t total = 0;
    for (std::size_t i = 1; i < messages.size(); ++i) {
        EXPECT_LE(messages[i].http_body_chunk().data().size(), PreviewFraming::chunkBytes);
        total += messages[i].http_body_chunk().data().size();
    }
    EXPECT_EQ(total, size);
    EXPECT_TRUE(messages.back().http_body_chunk().end_of_stream());
}

}  // namespace
}  // namespace tamzil::host
