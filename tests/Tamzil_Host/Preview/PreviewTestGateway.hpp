// A preview gateway on loopback for the tests: grpc++ over TLS with the test authority, scripted by the case.
#pragma once

#include "tamzil/v1/preview_gateway/preview_gateway.grpc.pb.h"
#include "tests/support/TestCertificate.hpp"

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace tamzil::testing {

class PreviewTestGateway final : public tamzil::v1::preview_gateway::PreviewGateway::CallbackService {
public:
    using ClientMessage = tamzil::v1::preview_gateway::ClientMessage;
    using ServerMessage = tamzil::v1::preview_gateway::ServerMessage;

    PreviewTestGateway() : certificate_(TestCertificate::make()) {
        grpc::SslServerCredentialsOptions tls;
        tls.pem_key_cert_pairs.push_back({certificate_.privateKeyPem, certificate_.certificatePem});
        grpc::ServerBuilder builder;
        builder.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(tls), &port_);
        builder.RegisterService(this);
        server_ = builder.BuildAndStart();
        if (!server_ || port_ == 0) throw std::runtime_error("no loopback gateway");
    }
    ~PreviewTestGateway() override { server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2)); }

    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    const std::string& authorityPem() const { return certificate_.certificatePem; }

    // The next calls fail at once with UNAVAILABLE.
    void refuseNext(int calls) {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        refusals_ = calls;
    }
    // Sends on the current stream.
    void send(ServerMessage message) {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        if (current_) current_->queue(std::move(message));
    }
    // Ends the current stream with OK once what is queued is written.
    void endStream() {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        if (current_) current_->finishWhenWritten();
    }

    // Waits until the predicate over everything received holds.
    bool waitFor(const std::function<bool(const std::vector<ClientMessage>&)>& done,
                 std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
        std::unique_lock<std::recursive_mutex> lock(mutex_);
        return changed_.wait_for(lock, deadline, [&] { return done(received_); });
    }
    bool waitForCalls(int calls, std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
        std::unique_lock<std::recursive_mutex> lock(mutex_);
        return changed_.wait_for(lock, deadline, [&] { return calls_ >= calls; });
    }
    std::vector<ClientMessage> received() const {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        return received_;
    }
    // Forgets what was received (long runs keep only what they still wait for).
    void clearReceived() {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        received_.clear();
        droppedChunkBytes_ = 0;
    }
    // Body chunks are kept without their bytes, only counted, as a gateway that forwards them
    // keeps nothing (benchmarks: holding hundreds of MiB would be timed as the host's).
    void dropChunkBytes() {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        dropChunkBytes_ = true;
    }
    std::size_t droppedChunkBytes() const {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        return droppedChunkBytes_;
    }
    std::vector<std::string> authorizations() const {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        return authorizations_;
    }
    int calls() const {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        return calls_;
    }

private:
    class Reactor final : public grpc::ServerBidiReactor<ClientMessage, ServerMessage> {
    public:
        Reactor(PreviewTestGateway& gateway, bool refuse) : gateway_(gateway) {
            if (refuse) {
                finished_ = true;
                Finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "refused by the test gateway"));
                return;
            }
            StartRead(&in_);
        }
        // Under the gateway's lock.
        void queue(ServerMessage message) {
            outbox_.push_back(std::move(message));
            if (!writing_) writeNext();
        }
        void finishWhenWritten() {
            finishing_ = true;
            if (!writing_) finishOnce();
        }
        void OnReadDone(bool ok) override {
            std::lock_guard<std::recursive_mutex> lock(gateway_.mutex_);
            if (!ok) {
                readsOver_ = true;
                if (!writing_) finishOnce();
                return;
            }
            if (gateway_.dropChunkBytes_ && in_.has_http_body_chunk()) {
                gateway_.droppedChunkBytes_ += in_.http_body_chunk().data().size();
                std::string().swap(*in_.mutable_http_body_chunk()->mutable_data());  // its room too
            }
            gateway_.received_.push_back(std::move(in_));
            in_.Clear();
            gateway_.changed_.notify_all();
            StartRead(&in_);
        }
        void OnWriteDone(bool) override {
            std::lock_guard<std::recursive_mutex> lock(gateway_.mutex_);
            writing_ = false;
            if (!outbox_.empty()) writeNext();
            else if (finishing_ || readsOver_) finishOnce();
        }
        void OnDone() override {
            {
                std::lock_guard<std::recursive_mutex> lock(gateway_.mutex_);
                if (gateway_.current_ == this) gateway_.current_ = nullptr;
                gateway_.changed_.notify_all();
            }
            delete this;
        }

    private:
        void writeNext() {
            out_ = std::move(outbox_.front());
            outbox_.pop_front();
            writing_ = true;
            StartWrite(&out_);
        }
        void finishOnce() {
            if (finished_) return;
            finished_ = true;
            Finish(grpc::Status::OK);
        }

        PreviewTestGateway& gateway_;
        ClientMessage in_;
        ServerMessage out_;
        std::deque<ServerMessage> outbox_;
        bool writing_ = false;
        bool finishing_ = false;
        bool readsOver_ = false;
        bool finished_ = false;
    };

    grpc::ServerBidiReactor<ClientMessage, ServerMessage>* Connect(grpc::CallbackServerContext* context) override {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        ++calls_;
        const auto found = context->client_metadata().find("authorization");
        authorizations_.push_back(found == context->client_metadata().end()
                                      ? std::string()
                                      : std::string(found->second.data(), found->second.size()));
        const bool refuse = refusals_ > 0;
        if (refuse) --refusals_;
        auto* reactor = new Reactor(*this, refuse);
        if (!refuse) current_ = reactor;
        changed_.notify_all();
        return reactor;
    }

    TestCertificate certificate_;
    int port_ = 0;
    std::unique_ptr<grpc::Server> server_;
    // Recursive: grpc++ may run a reaction inline, on the thread that starts an operation.
    mutable std::recursive_mutex mutex_;
    std::condition_variable_any changed_;
    Reactor* current_ = nullptr;
    int refusals_ = 0;
    int calls_ = 0;
    std::vector<ClientMessage> received_;
    bool dropChunkBytes_ = false;
    std::size_t droppedChunkBytes_ = 0;
    std::vector<std::string> authorizations_;
};

}  // namespace tamzil::testing
