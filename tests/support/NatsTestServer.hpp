// A real nats-server for tests: its own port, configuration and store, restartable in place.
#pragma once

#include "tests/support/TemporaryDirectory.hpp"

#include <chrono>
#include <cstddef>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>

namespace tamzil::testing {

// A real nats-server on a free loopback port, with its own configuration and
// JetStream store in a temporary folder, token authorization and an 8 MiB
// payload limit. It can be stopped and started again on the same port and store:
// the port lies outside the kernel's ephemeral range (no bind(0) and no client's
// source port can take it while the server is down) and stays claimed, by name,
// for the object's life (no other test server on the machine picks it). The
// server ends with the test process, however that ends.
class NatsTestServer {
public:
    static constexpr std::chrono::seconds startDeadline{30};

    enum class Transport { plain, tls };

    // Starts at once; with tls, a fresh self-signed certificate that clients must trust (certificatePem()).
    explicit NatsTestServer(Transport transport = Transport::plain);
    // Clients authorize with the given token (a program under test that sends its device token).
    NatsTestServer(Transport transport, std::string token);
    ~NatsTestServer();
    NatsTestServer(const NatsTestServer&) = delete;
    NatsTestServer& operator=(const NatsTestServer&) = delete;

    const std::string& certificatePem() const { return certificatePem_; }

    void start();
    void stop();
    // The payload limit the server announces from its next start on.
    void setMaxPayload(std::size_t bytes) { maxPayload_ = bytes; }
    bool running() const { return pid_ > 0; }
    // The server process, for tests that pause it (SIGSTOP) to stand for a server gone silent.
    pid_t pid() const { return pid_; }

    int port() const { return port_; }
    std::string url() const;
    const std::string& token() const { return token_; }
    std::string log() const;

private:
    void writeConfiguration() const;
    void makeCertificate();
    bool launchAndWaitUntilReady();
    void readOutput(int fd);

    TemporaryDirectory directory_;
    // Keeps the port claimed against other test servers (an abstract socket named after it).
    int portClaim_ = -1;
    std::string token_;
    std::string certificatePem_;
    bool tls_ = false;
    int port_ = 0;
    std::size_t maxPayload_ = 8 * 1024 * 1024;
    pid_t pid_ = -1;

    std::thread reader_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string output_;
    bool outputClosed_ = false;
};

}  // namespace tamzil::testing
