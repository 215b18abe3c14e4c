// A real Secret Service for tests: gnome-keyring on a private session bus, its login keyring unlocked.
#pragma once

#include "tests/Platform/PrivateDbusDaemon.hpp"
#include "tests/support/TemporaryDirectory.hpp"

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace tamzil::testing {

// Points this process's DBUS_SESSION_BUS_ADDRESS at a private dbus-daemon that the
// test process starts once and keeps (GLib keeps one session-bus connection per process),
// restoring it at the end, when libsecret's proxy of the process is dropped too, so that
// sessions one after another in a process are each read from their own keyring; unless
// told otherwise, runs
// `gnome-keyring-daemon --unlock --components=secrets` there with its keyrings
// in a temporary folder. Items are stored with secret-tool, as other programs
// store generic passwords.
class SecretServiceSession {
public:
    static constexpr std::chrono::seconds startDeadline{10};

    // withKeyring false: the session bus only, without a Secret Service on it.
    explicit SecretServiceSession(bool withKeyring = true);
    // On a bus of the test's own (a fixture of its own: GLib keeps the process's first session
    // bus), named by its address without the guid, so the bus may be started again at it.
    explicit SecretServiceSession(const PrivateDbusDaemon& bus);
    ~SecretServiceSession();
    SecretServiceSession(const SecretServiceSession&) = delete;
    SecretServiceSession& operator=(const SecretServiceSession&) = delete;

    // `secret-tool store --label=<service> service <service> [account <account>]`
    // with the secret on its standard input; throws when it fails.
    void store(const std::string& service, const std::optional<std::string>& account, const std::string& secret) const;

    const std::string& busAddress() const { return bus_.address(); }

    // Ends the keyring daemon (its name freed on the bus), and starts it again with the same
    // keyrings, unlocked, once serving.
    void stopKeyring();
    void startKeyring();

private:
    void waitUntilServing() const;
    bool waitForSecretsOwner(bool owned) const;

    TemporaryDirectory directory_;
    const PrivateDbusDaemon& bus_;
    std::optional<std::string> savedAddress_;
    pid_t keyring_ = -1;
};

// Owns the Secret Service's name on the bus at the address and takes every call to its object
// into a main context that nobody turns, so no call is ever answered: a keyring daemon that hangs.
// It counts the calls that reach it, so a test knows a caller is waiting on the service itself
// (not still on its way there) before it lets the caller's limit pass.
class SilentSecretService {
public:
    explicit SilentSecretService(const std::string& address);
    ~SilentSecretService();
    SilentSecretService(const SilentSecretService&) = delete;
    SilentSecretService& operator=(const SilentSecretService&) = delete;

    // The method calls that have reached the service so far.
    std::size_t callsReceived() const;
    // Blocks until `count` calls have reached the service; false when `bound` passed first.
    bool awaitCalls(std::size_t count, std::chrono::steady_clock::duration bound = std::chrono::seconds(30)) const;

    // Its connection and count, named here for GDBus's callbacks.
    struct Bus;

private:
    Bus* bus_;
};

}  // namespace tamzil::testing
