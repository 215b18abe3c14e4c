// The host's keychain as the session bus's answer at start chose it: the Secret Service or the file store.
#pragma once

#include "Platform/Keychain/Keychain.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace tamzil::platform {

// Asks, on the SecretServiceLoop, whether the session bus offers a Secret Service, and keeps the
// store that the answer names: the Secret Service when it is offered, or when the bus kept silent
// past the choice's limit (a `Timer` named GenericPasswordSearch::limitTimerName on the executor
// given: the secrets are there, and the bus may answer later); the file store when the bus said
// it has none or no bus could be reached, announced by one call of warn. Made at once, on any
// thread: the choice waits on no thread of the caller's. A call asked before the choice is made
// waits for it (at most the choice's limit) and then goes to the store chosen.
class ChosenKeychain final : public Keychain {
public:
    struct Settings {
        boost::asio::any_io_executor executor;
        std::string service;
        std::filesystem::path fileStore;
        std::function<void(const std::string&)> warn;
        std::chrono::milliseconds limit;
    };

    explicit ChosenKeychain(Settings settings);

    // The store chosen; none while the choice is still being made.
    std::shared_ptr<Keychain> chosen() const;

    ReadResult read(std::string_view account) override;
    bool write(std::string_view account, std::string_view text) override;
    bool remove(std::string_view account) override;
    boost::asio::awaitable<ReadResult> readAwaiting(std::string account, std::chrono::milliseconds limit) override;
    boost::asio::awaitable<ChangeResult> writeAwaiting(std::string account, std::string text,
                                                       std::chrono::milliseconds limit) override;
    boost::asio::awaitable<ChangeResult> removeAwaiting(std::string account, std::chrono::milliseconds limit) override;

    // What the choice and its waiters share; it outlives the keychain while the choice runs.
    struct Choice;

private:
    std::shared_ptr<Keychain> chosenBlocking() const;
    boost::asio::awaitable<std::shared_ptr<Keychain>> chosenAwaited() const;

    std::shared_ptr<Choice> choice_;
};

}  // namespace tamzil::platform
