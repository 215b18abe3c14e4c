// Test parts of the preview cases: a recording request writer and the Node development server.
#pragma once

#include "Tamzil_Host/Preview/PreviewStreamWriter.hpp"
#include "Tamzil_Host/Processes/ChildLaunch.hpp"
#include "TamzilProto/GrpcStatusError.hpp"
#include "tests/support/TemporaryDirectory.hpp"
#include "PreviewLocalServerScript.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace tamzil::testing {

// Keeps every message written; fails writes while failing is set.
class PreviewRecordingSink : public proto::PreviewGateway::RequestWriter::Sink {
public:
    boost::asio::awaitable<void> write(const proto::PreviewGateway::ClientMessage& message) override {
        if (failing) throw proto::GrpcStatusError(grpc::StatusCode::UNAVAILABLE, "stream closed");
        {
            std::lock_guard lock(mutex_);
            messages_.push_back(message);
        }
        written_.notify_all();
        co_return;
    }
    // Waits until the predicate over every written message holds.
    bool waitFor(const std::function<bool(const std::vector<proto::PreviewGateway::ClientMessage>&)>& done,
                 std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
        std::unique_lock lock(mutex_);
        return written_.wait_for(lock, deadline, [&] { return done(messages_); });
    }
    std::vector<proto::PreviewGateway::ClientMessage> messages() const {
        std::lock_guard lock(mutex_);
        return messages_;
    }
    std::atomic<bool> failing{false};

private:
    mutable std::mutex mutex_;
    std::condition_variable written_;
    std::vector<proto::PreviewGateway::ClientMessage> messages_;
};

// A writer with a recording sink installed.
struct PreviewRecordedStream {
    explicit PreviewRecordedStream(IoThread& io)
        : sink(std::make_shared<PreviewRecordingSink>()), writer(std::make_shared<host::PreviewStreamWriter>(io.executor())) {
        io.run(writer->installWriter(proto::PreviewGateway::RequestWriter(sink)));
    }
    std::shared_ptr<PreviewRecordingSink> sink;
    std::shared_ptr<host::PreviewStreamWriter> writer;
};

// "node <script>" on a free loopback port (its first line); ends when its standard input closes.
class PreviewNodeServer {
public:
    PreviewNodeServer(const std::string& scriptName = "preview-local-server.mjs",
                      const char* script = previewLocalServerScript, std::vector<std::string> args = {})
        : launch_(host::ChildLaunch::start("/usr/bin/node", withScript(scriptIn(folder_, scriptName, script), std::move(args)),
                                           request())) {
        if (!launch_.started()) throw std::runtime_error("node did not start");
        input_ = launch_.takeStdin();
        port_ = nextLine();
    }
    ~PreviewNodeServer() {
        if (input_ >= 0) ::close(input_);
        launch_.sendSignal(SIGTERM);
        int status = 0;
        ::waitpid(launch_.pid(), &status, 0);
    }
    const std::string& port() const { return port_; }

    // A line on the server's standard input ("next" lets an open event stream write its next event).
    void tell(const std::string& line) {
        const std::string text = line + "\n";
        if (host::writeWithoutPipeSignal(input_, text) != static_cast<long>(text.size()))
            throw std::runtime_error("the node server took no line");
    }

    // The server's next line of output, without its end.
    std::string nextLine(std::chrono::milliseconds within = std::chrono::seconds(30)) {
        const auto deadline = std::chrono::steady_clock::now() + within;
        while (output_.find('\n') == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd ready{launch_.stdoutFd(), POLLIN, 0};
            if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0)
                throw std::runtime_error("the node server wrote no line");
            char bytes[256];
            const auto count = ::read(launch_.stdoutFd(), bytes, sizeof bytes);
            if (count <= 0) throw std::runtime_error("the node server ended early");
            output_.append(bytes, static_cast<std::size_t>(count));
        }
        const auto end = output_.find('\n');
        auto line = output_.substr(0, end);
        output_.erase(0, end + 1);
        return line;
    }

private:
    static std::string scriptIn(const TemporaryDirectory& folder, const std::string& name, const char* script) {
        const auto path = folder.path() / name;
        std::ofstream(path) << script;
        return path.string();
    }
    static std::vector<std::string> withScript(std::string script, std::vector<std::string> args) {
        args.insert(args.begin(), std::move(script));
        return args;
    }
    static host::ChildLaunch::Request request() {
        host::ChildLaunch::Request request;
        request.withInput = true;
        return request;
    }
    TemporaryDirectory folder_;
    host::ChildLaunch launch_;
    int input_ = -1;
    std::string output_;
    std::string port_;
};

}  // namespace tamzil::testing
