#include "TamzilProto/GatewayStreamCall.hpp"

#include <boost/asio/post.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tamzil::proto {

namespace asio = boost::asio;

namespace {

std::string contiguousBytes(const grpc::ByteBuffer& buffer) {
    std::vector<grpc::Slice> slices;
    std::string bytes;
    if (!buffer.Dump(&slices).ok()) return bytes;
    bytes.reserve(buffer.Length());
    for (const auto& slice : slices) bytes.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
    return bytes;
}

std::string tooLarge(std::string_view direction, std::size_t size, std::size_t limit) {
    return std::string(direction) + " message larger than max (" + std::to_string(size) + " vs. " +
           std::to_string(limit) + ")";
}

const std::string& clientTypeName() { return PreviewGateway::ClientMessage::descriptor()->full_name(); }
const std::string& serverTypeName() { return PreviewGateway::ServerMessage::descriptor()->full_name(); }

}  // namespace

GatewayStreamCall::GatewayStreamCall(asio::any_io_executor executor, PreviewGateway::Serializer serializer,
                                     PreviewGateway::Deserializer deserializer,
                                     const PreviewGateway::CallOptions& options)
    : executor_(executor),
      serializer_(std::move(serializer)),
      deserializer_(std::move(deserializer)),
      maxRequestBytes_(options.maxRequestMessageBytes.value_or(SIZE_MAX)),
      maxResponseBytes_(options.maxResponseMessageBytes.value_or(SIZE_MAX)),
      writeLock_(executor, 1),
      readDone_(executor, 1),
      metadataSignal_(executor),
      doneSignal_(executor) {
    writeLock_.try_send(boost::system::error_code{});
    if (options.timeout) context_.set_deadline(std::chrono::system_clock::now() + *options.timeout);
    if (options.waitForReady) context_.set_wait_for_ready(true);
    if (options.compression) context_.set_compression_algorithm(*options.compression);
}

void GatewayStreamCall::start(const std::shared_ptr<grpc::ChannelInterface>& channel,
                              const GrpcMethodDescriptor& method, const PreviewGateway::Metadata& metadata) {
    for (const auto& [key, value] : metadata) context_.AddMetadata(key, value);
    stub_ = std::make_unique<grpc::GenericStub>(channel);
    self_ = shared_from_this();
    stub_->PrepareBidiStreamingCall(&context_, method.path(), grpc::StubOptions(), this);
    {
        std::lock_guard lock(mutex_);
        holdKept_ = true;
        started_ = true;
    }
    AddHold();
    StartCall();
}

asio::awaitable<void> GatewayStreamCall::write(const PreviewGateway::ClientMessage& message) {
    auto self = shared_from_this();
    std::string bytes = writeRoom_->take();
    try {
        serializer_(message, bytes);
    } catch (...) {
        GrpcStatusError error(grpc::StatusCode::INVALID_ARGUMENT, "could not encode a " + clientTypeName(),
                              std::current_exception());
        cancel();
        throw error;
    }
    if (bytes.size() > maxRequestBytes_) {
        cancel();
        throw GrpcStatusError(grpc::StatusCode::RESOURCE_EXHAUSTED, tooLarge("Sent", bytes.size(), maxRequestBytes_));
    }

    co_await writeLock_.async_receive(asio::use_awaitable);
    auto completion = std::make_shared<Completion>(executor_, 1);
    if (!startWrite(completion, std::move(bytes))) {
        writeLock_.try_send(boost::system::error_code{});
        // A call the server refused or ended lets go of its hold before grpc++ hands over its
        // status: the status, once there, says why, not the closed stream.
        if (endingOnItsOwn()) co_await waitForDone(true);
        throw closedError();
    }
    // The reaction returns the write token, so a write given up here still frees it.
    auto [error, ok] = co_await completion->async_receive(asio::as_tuple(asio::use_awaitable));
    if (error) throw boost::system::system_error(error);
    if (ok) co_return;
    co_await waitForDone(true);
    throw closedError();
}

asio::awaitable<void> GatewayStreamCall::closeWrites() {
    auto self = shared_from_this();
    co_await writeLock_.async_receive(asio::use_awaitable);
    startWritesDone();
    writeLock_.try_send(boost::system::error_code{});
}

asio::awaitable<PreviewGateway::Metadata> GatewayStreamCall::accepted() {
    auto self = shared_from_this();
    boost::system::error_code closed;
    co_await metadataSignal_.async_receive(asio::redirect_error(asio::use_awaitable, closed));
    bool refused = false;
    {
        std::lock_guard lock(mutex_);
        refused = refused_;
    }
    PreviewGateway::Metadata metadata;
    if (refused) {
        co_await waitForDone(true);
        std::lock_guard lock(mutex_);
        if (!status_.ok()) throw GrpcStatusError(status_);
        co_return metadata;  // ended at once with OK: accepted, with nothing to say
    }
    for (const auto& [key, value] : context_.GetServerInitialMetadata())
        metadata.emplace_back(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
    co_return metadata;
}

asio::awaitable<std::optional<PreviewGateway::ServerMessage>> GatewayStreamCall::next() {
    auto self = shared_from_this();
    if (readFailure_) std::rethrow_exception(readFailure_);
    if (!readsEnded_ && !readInFlight_) {
        if (startRead()) readInFlight_ = true;
        else readsEnded_ = true;
    }
    if (readInFlight_) {
        auto [error, ok] = co_await readDone_.async_receive(asio::as_tuple(asio::use_awaitable));
        if (error) throw boost::system::system_error(error);
        readInFlight_ = false;
        if (ok) co_return decodeReceived();
        readsEnded_ = true;
    }
    co_await waitForDone(true);
    std::lock_guard lock(mutex_);
    if (!status_.ok()) throw GrpcStatusError(status_);
    co_return std::nullopt;
}

std::optional<PreviewGateway::ServerMessage> GatewayStreamCall::decodeReceived() {
    const std::string bytes = contiguousBytes(readBuffer_);
    readBuffer_.Clear();
    if (bytes.size() > maxResponseBytes_) {
        readFailure_ = std::make_exception_ptr(
            GrpcStatusError(grpc::StatusCode::RESOURCE_EXHAUSTED, tooLarge("Received", bytes.size(), maxResponseBytes_)));
    } else {
        try {
            return deserializer_(bytes);
        } catch (...) {
            readFailure_ = std::make_exception_ptr(GrpcStatusError(
                grpc::StatusCode::INVALID_ARGUMENT, "could not decode a " + serverTypeName(), std::current_exception()));
        }
    }
    cancel();
    std::rethrow_exception(readFailure_);
}

std::string GatewayStreamCall::WriteRoom::take() {
    std::lock_guard lock(mutex_);
    if (spare_.empty()) return {};
    auto bytes = std::move(spare_.back());
    spare_.pop_back();
    return bytes;
}

void GatewayStreamCall::WriteRoom::giveBack(std::string bytes) {
    if (bytes.capacity() > roomLimit) return;
    std::lock_guard lock(mutex_);
    if (spare_.size() < 2) spare_.push_back(std::move(bytes));
}

void GatewayStreamCall::cancel() {
    context_.TryCancel();
    releaseHold();
}

asio::awaitable<void> GatewayStreamCall::finished() { return waitForDone(false); }

asio::awaitable<void> GatewayStreamCall::waitForDone(bool cancellable) {
    auto self = shared_from_this();
    boost::system::error_code closed;
    if (cancellable) {
        co_await doneSignal_.async_receive(asio::redirect_error(asio::use_awaitable, closed));
    } else {
        co_await doneSignal_.async_receive(
            asio::bind_cancellation_slot(asio::cancellation_slot(), asio::redirect_error(asio::use_awaitable, closed)));
    }
}

GrpcStatusError GatewayStreamCall::closedError() const {
    std::lock_guard lock(mutex_);
    if (done_ && !status_.ok()) return GrpcStatusError(status_);
    return GrpcStatusError(grpc::StatusCode::FAILED_PRECONDITION, "the request stream of Connect is closed");
}

bool GatewayStreamCall::endingOnItsOwn() const {
    std::lock_guard lock(mutex_);
    return started_ && !writesClosed_;
}

bool GatewayStreamCall::startWrite(std::shared_ptr<Completion> completion, std::string bytes) {
    std::lock_guard lock(mutex_);
    if (!holdKept_ || writesClosed_) return false;
    pendingWrite_ = std::move(completion);
    // The slice takes the encoded bytes over instead of copying them (chunks are large), and
    // gives their room back once gRPC is done with them, on whichever thread that is.
    struct Held {
        std::string bytes;
        std::shared_ptr<WriteRoom> room;
    };
    auto* held = new Held{std::move(bytes), writeRoom_};
    grpc::Slice slice(
        held->bytes.data(), held->bytes.size(),
        [](void* given) {
            std::unique_ptr<Held> done(static_cast<Held*>(given));
            done->room->giveBack(std::move(done->bytes));
        },
        held);
    writeBuffer_ = grpc::ByteBuffer(&slice, 1);
    StartWrite(&writeBuffer_);
    return true;
}

bool GatewayStreamCall::startWritesDone() {
    std::lock_guard lock(mutex_);
    const bool open = holdKept_ && !writesClosed_;
    writesClosed_ = true;
    if (open) StartWritesDone();
    return open;
}

bool GatewayStreamCall::startRead() {
    std::lock_guard lock(mutex_);
    if (!holdKept_) return false;
    StartRead(&readBuffer_);
    return true;
}

void GatewayStreamCall::releaseHold() {
    {
        std::lock_guard lock(mutex_);
        if (!holdKept_) return;
        holdKept_ = false;
    }
    // Outside the lock: the last hold gone, grpc++ may finish the call right here.
    RemoveHold();
}

void GatewayStreamCall::OnReadInitialMetadataDone(bool ok) {
    {
        std::lock_guard lock(mutex_);
        metadataSeen_ = true;
        refused_ = !ok;
    }
    // A refused call has no messages to read.
    if (!ok) releaseHold();
    metadataSignal_.close();
}

void GatewayStreamCall::OnReadDone(bool ok) {
    if (!ok) releaseHold();
    readDone_.try_send(boost::system::error_code{}, ok);
}

void GatewayStreamCall::OnWriteDone(bool ok) {
    auto completion = std::move(pendingWrite_);
    completion->try_send(boost::system::error_code{}, ok);
    writeLock_.try_send(boost::system::error_code{});
}

void GatewayStreamCall::OnDone(const grpc::Status& status) {
    {
        std::lock_guard lock(mutex_);
        status_ = status;
        done_ = true;
        if (!metadataSeen_) refused_ = true;
    }
    // The waiter may let the io_context go as soon as it hears "done": signal it from
    // that context, so that this gRPC thread touches nothing of it afterwards.
    asio::post(executor_, [self = std::move(self_)] {
        self->metadataSignal_.close();
        self->doneSignal_.close();
    });
}

}  // namespace tamzil::proto
