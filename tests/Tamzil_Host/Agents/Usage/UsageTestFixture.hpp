// A usage service over a temporary home, a loopback HTTPS stand-in for the providers and a clock the test moves.
#pragma once

#include "Tamzil_Host/Agents/Usage/AgentUsageService.hpp"
#include "tests/Platform/LocalHttpsServer.hpp"
#include "tests/support/IoThread.hpp"
#include "tests/support/TemporaryDirectory.hpp"

#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <map>
#include <mutex>

namespace tamzil::testing {

class UsageTestFixture {
public:
    UsageTestFixture();
    ~UsageTestFixture();

    // Dependencies that reach only this fixture: its home, server, clock, environment and keychain.
    agents::AgentUsageService::Dependencies dependencies();
    std::shared_ptr<agents::AgentUsageService> makeService();

    // Writes text to a file below the home folder, making its folders.
    void writeHomeFile(const std::string& relative, const std::string& text);
    void advance(std::chrono::milliseconds step) { nowMs_ += step.count(); }
    std::chrono::system_clock::time_point now() const {
        return std::chrono::system_clock::time_point(std::chrono::milliseconds(nowMs_.load()));
    }
    std::int64_t nowMs() const { return nowMs_.load(); }

    void setEnvironment(const std::string& name, const std::string& value);
    void setGenericPassword(const std::string& service, const std::string& account, const std::string& password);
    // The current user's item of a service.
    void setUserPassword(const std::string& service, const std::string& password);

    // A keychain look-up's answer, as the awaited look-ups give it.
    static boost::asio::awaitable<std::optional<std::string>> answer(std::optional<std::string> password) { co_return password; }

    v1::agent::AgentUsage read(boost::asio::awaitable<v1::agent::AgentUsage> operation) { return io.run(std::move(operation)); }

    TemporaryDirectory home;
    LocalHttpsServer server;
    boost::asio::thread_pool blocking{2};
    IoThread io;

private:
    std::atomic<std::int64_t> nowMs_{1'750'000'000'000};
    std::mutex mutex_;
    std::map<std::string, std::string> environment_;
    std::map<std::pair<std::string, std::string>, std::string> genericPasswords_;
    std::map<std::string, std::string> userPasswords_;
};

}  // namespace tamzil::testing
