#pragma once

#include "TamzilProto/GrpcStatusError.hpp"
#include "TamzilProto/PreviewGateway.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <grpcpp/client_context.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/client_callback.h>

#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tamzil::proto {

// One Connect call on grpc++'s callback API, carrying raw bytes so that the coding
// is ours. gRPC's callbacks only hand their results to channels; everything else
// runs in the caller's coroutines.
//
// A hold keeps grpc++ from finishing the call while the response side is open, so
// that no read or write is ever started on a finished call; it is released when
// the server's stream ends or the call is given up.
class GatewayStreamCall final : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer>,
                                public PreviewGateway::RequestWriter::Sink,
                                public PreviewGateway::StreamingResponse::Source,
                                public std::enable_shared_from_this<GatewayStreamCall> {
public:
    GatewayStreamCall(boost::asio::any_io_executor executor, PreviewGateway::Serializer serializer,
                      PreviewGateway::Deserializer deserializer, const PreviewGateway::CallOptions& options);

    void start(const std::shared_ptr<grpc::ChannelInterface>& channel, const GrpcMethodDescriptor& method,
               const PreviewGateway::Metadata& metadata);

    boost::asio::awaitable<void> write(const PreviewGateway::ClientMessage& message) override;
    // Half-closes the request stream once the write in progress, if any, is done.
    boost::asio::awaitable<void> closeWrites();

    boost::asio::awaitable<PreviewGateway::Metadata> accepted() override;
    boost::asio::awaitable<std::optional<PreviewGateway::ServerMessage>> next() override;

    // Ends the call now, unless it is over already.
    void cancel();
    // Waits until grpc++ has finished the call; cannot be cancelled, since the call
    // must be over before its last owner lets go.
    boost::asio::awaitable<void> finished();

    void OnReadInitialMetadataDone(bool ok) override;
    void OnReadDone(bool ok) override;
    void OnWriteDone(bool ok) override;
    void OnDone(const grpc::Status& status) override;

    // Encoded messages' room, kept from write to write: a fresh chunk-sized string per message
    // costs a page fault per page whenever the allocator has handed the last one back to the
    // system. Shared with the slices gRPC still holds; keeps two strings of at most roomLimit.
    class WriteRoom {
    public:
        static constexpr std::size_t roomLimit = 1'048'576;
        std::string take();
        void giveBack(std::string bytes);

    private:
        std::mutex mutex_;
        std::vector<std::string> spare_;
    };

private:
    using Signal = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    using Completion = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, bool)>;

    // Started, and its writes not closed by us: a write refused now means the call is ending.
    bool endingOnItsOwn() const;
    // An operation may only start while the hold is kept; false when it is gone.
    bool startWrite(std::shared_ptr<Completion> completion, std::string bytes);
    bool startRead();
    bool startWritesDone();
    void releaseHold();

    boost::asio::awaitable<void> waitForDone(bool cancellable);
    std::optional<PreviewGateway::ServerMessage> decodeReceived();
    // The error of a call whose request side is closed: its final status when
    // that is known and not OK.
    GrpcStatusError closedError() const;

    boost::asio::any_io_executor executor_;
    PreviewGateway::Serializer serializer_;
    PreviewGateway::Deserializer deserializer_;
    std::size_t maxRequestBytes_;
    std::size_t maxResponseBytes_;

    grpc::ClientContext context_;
    std::unique_ptr<grpc::GenericStub> stub_;
    std::shared_ptr<GatewayStreamCall> self_;  // grpc++ holds the reactor by a raw pointer until OnDone

    // Recursive: grpc++ may run a reaction inline, on the thread that starts an operation.
    mutable std::recursive_mutex mutex_;
    bool holdKept_ = false;
    bool started_ = false;
    bool writesClosed_ = false;
    bool metadataSeen_ = false;
    bool refused_ = false;
    bool done_ = false;
    grpc::Status status_;

    // Owned by the one write in flight (the holder of the write token) and its reaction.
    grpc::ByteBuffer writeBuffer_;
    std::shared_ptr<Completion> pendingWrite_;
    std::shared_ptr<WriteRoom> writeRoom_ = std::make_shared<WriteRoom>();

    // Response side: used by the handler's task only.
    grpc::ByteBuffer readBuffer_;
    bool readInFlight_ = false;
    bool readsEnded_ = false;
    std::exception_ptr readFailure_;

    Signal writeLock_;       // holds one token while no write is in flight
    Completion readDone_;    // the outcome of the read in flight
    Signal metadataSignal_;  // closed once the server's initial metadata, or its refusal, is in
    Signal doneSignal_;      // closed once grpc++ has finished the call
};

}  // namespace tamzil::proto
