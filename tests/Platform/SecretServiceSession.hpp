// A real Secret Service for tests: gnome-keyring on a private session bus, its login keyring unlocked.
#pragma once

#include "tests/Platform/PrivateDbusDaemon.hpp"
#include "tests/support/TemporaryDirectory.hpp"

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

namespace tamzil::testing {

// Starts a dbus-daemon of its own, points this process's DBUS_SESSION_BUS_ADDRESS
// at it (restored at the end) and, unless told otherwise, runs
// `gnome-keyring-daemon --unlock --components=secrets` there with its keyrings
// in a temporary folder. Items are stored with secret-tool, as other programs
// store generic passwords.
class SecretServiceSession {
public:
    static constexpr std::chrono::seconds startDeadline{10};

    // withKeyring false: the session bus only, without a Secret Service on it.
    explicit SecretServiceSession(bool withKeyring = true);
    ~SecretServiceSession();
    SecretServiceSession(const SecretServiceSession&) = delete;
    SecretServiceSession& operator=(const SecretServiceSession&) = delete;

    // `secret-tool store --label=<service> service <service> [account <account>]`
    // with the secret on its standard input; throws when it fails.
    void store(const std::string& service, const std::optional<std::string>& account, const std::string& secret) const;

    const std::string& busAddress() const { return bus_.address(); }

private:
    void startKeyring();
    void waitUntilServing() const;
    void stopKeyring();

    TemporaryDirectory directory_;
    PrivateDbusDaemon bus_;
    std::optional<std::string> savedAddress_;
    pid_t keyring_ = -1;
};

}  // namespace tamzil::testing
