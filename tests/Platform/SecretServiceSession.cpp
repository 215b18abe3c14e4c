// SecretServiceSession: gnome-keyring and secret-tool started as children of the test.
#include "tests/Platform/SecretServiceSession.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tamzil::testing {

namespace {

// Spawns a program whose standard input is the bytes given and whose outputs go to a log file.
pid_t spawnWithInput(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                     const std::string& input, const std::filesystem::path& log) {
    int inputPipe[2];
    if (::pipe2(inputPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, inputPipe[0], STDIN_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    std::vector<char*> args;
    for (const auto& each : argv) args.push_back(const_cast<char*>(each.c_str()));
    args.push_back(nullptr);
    std::vector<char*> env;
    for (const auto& each : environment) env.push_back(const_cast<char*>(each.c_str()));
    env.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(inputPipe[0]);
    if (spawned == 0 && !input.empty()) (void)!::write(inputPipe[1], input.data(), input.size());
    ::close(inputPipe[1]);
    if (spawned != 0) throw std::runtime_error("could not start " + argv[0]);
    return pid;
}

bool secretsNameOwned(GDBusConnection* bus) {
    GVariant* owned = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner",
                                                  g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
    if (owned == nullptr) return false;
    gboolean hasOwner = FALSE;
    g_variant_get(owned, "(b)", &hasOwner);
    g_variant_unref(owned);
    return hasOwner == TRUE;
}

// One session bus for the whole test process, as a desktop session has: GLib keeps the
// process's connection to the first session bus it reaches, so a bus of each session's own
// would leave every later session's calls on a closed connection.
const PrivateDbusDaemon& processSessionBus() {
    static const PrivateDbusDaemon bus;
    return bus;
}

}  // namespace

SecretServiceSession::SecretServiceSession(bool withKeyring) : bus_(processSessionBus()) {
    if (const char* saved = std::getenv("DBUS_SESSION_BUS_ADDRESS")) savedAddress_ = saved;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str(), 1);
    if (withKeyring) startKeyring();
}

SecretServiceSession::SecretServiceSession(const PrivateDbusDaemon& bus) : bus_(bus) {
    if (const char* saved = std::getenv("DBUS_SESSION_BUS_ADDRESS")) savedAddress_ = saved;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_.addressWithoutGuid().c_str(), 1);
    startKeyring();
}

SecretServiceSession::~SecretServiceSession() {
    // libsecret keeps one Secret Service proxy per process, on the session bus it first
    // reached: dropped here, the next session's calls reach that session's bus.
    if (keyring_ > 0) secret_service_disconnect();
    stopKeyring();
    if (savedAddress_)
        ::setenv("DBUS_SESSION_BUS_ADDRESS", savedAddress_->c_str(), 1);
    else
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

void SecretServiceSession::startKeyring() {
    if (keyring_ > 0) return;
    const auto home = directory_.path() / "home";
    const auto runtime = directory_.path() / "run";
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);
    const std::vector<std::string> environment = {
        "HOME=" + home.string(),
        "XDG_DATA_HOME=" + (home / ".local/share").string(),
        "XDG_RUNTIME_DIR=" + runtime.string(),
        "DBUS_SESSION_BUS_ADDRESS=" + bus_.address(),
        "PATH=/usr/bin:/bin",
    };
    keyring_ = spawnWithInput({"gnome-keyring-daemon", "--unlock", "--components=secrets", "--foreground"},
                              environment, "test-keyring-password", directory_.path() / "keyring.log");
    waitUntilServing();
}

// The daemon says nothing when it is ready: its name on the bus is the sign.
void SecretServiceSession::waitUntilServing() const {
    if (!waitForSecretsOwner(true)) throw std::runtime_error("gnome-keyring-daemon did not take org.freedesktop.secrets");
}

// Whether the secrets name came to be owned, or free, as wished, within the start deadline.
bool SecretServiceSession::waitForSecretsOwner(bool owned) const {
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        bus_.address().c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (bus == nullptr) throw std::runtime_error("could not reach the private session bus");
    const auto deadline = std::chrono::steady_clock::now() + startDeadline;
    bool reached = secretsNameOwned(bus) == owned;
    while (!reached && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        reached = secretsNameOwned(bus) == owned;
    }
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    return reached;
}

void SecretServiceSession::store(const std::string& service, const std::optional<std::string>& account,
                                 const std::string& secret) const {
    std::vector<std::string> argv = {"secret-tool", "store", "--label=" + service, "service", service};
    if (account) {
        argv.emplace_back("account");
        argv.push_back(*account);
    }
    const std::vector<std::string> environment = {"DBUS_SESSION_BUS_ADDRESS=" + bus_.address(), "PATH=/usr/bin:/bin"};
    const pid_t pid = spawnWithInput(argv, environment, secret, directory_.path() / "secret-tool.log");
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("secret-tool store failed");
}

void SecretServiceSession::stopKeyring() {
    if (keyring_ <= 0) return;
    ::kill(keyring_, SIGTERM);
    int status = 0;
    ::waitpid(keyring_, &status, 0);
    keyring_ = -1;
    // The bus outlives the session: the next one starts with the name free.
    waitForSecretsOwner(false);
}

struct SilentSecretService::Bus {
    GMainContext* context = g_main_context_new();
    GDBusConnection* connection = nullptr;
    guint filter = 0;
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::size_t calls = 0;
};

namespace {

// No interface for any node: the call is left waiting, as a subtree serves the nodes right below its path.
const GDBusInterfaceVTable* silentServiceDispatchesNothing(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                                          const gchar*, gpointer*, gpointer) {
    return nullptr;
}

// On GDBus's worker thread, as each message arrives: method calls are counted, and every message
// goes on to the (never turned) dispatch.
GDBusMessage* countIncomingCalls(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
    if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
        auto* bus = static_cast<SilentSecretService::Bus*>(data);
        {
            const std::lock_guard lock(bus->mutex);
            ++bus->calls;
        }
        bus->changed.notify_all();
    }
    return message;
}

}  // namespace

SilentSecretService::SilentSecretService(const std::string& address) : bus_(new Bus) {
    g_main_context_push_thread_default(bus_->context);
    bus_->connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    bus_->filter = g_dbus_connection_add_filter(bus_->connection, countIncomingCalls, bus_, nullptr);
    static const GDBusSubtreeVTable swallowEverything = {nullptr, nullptr, silentServiceDispatchesNothing, {}};
    g_dbus_connection_register_subtree(bus_->connection, "/org/freedesktop", &swallowEverything,
                                       G_DBUS_SUBTREE_FLAGS_DISPATCH_TO_UNENUMERATED_NODES, nullptr, nullptr, nullptr);
    GVariant* reply = g_dbus_connection_call_sync(
        bus_->connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.secrets", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 2000,
        nullptr, nullptr);
    if (reply != nullptr) g_variant_unref(reply);
    g_main_context_pop_thread_default(bus_->context);
}

SilentSecretService::~SilentSecretService() {
    g_dbus_connection_remove_filter(bus_->connection, bus_->filter);
    g_dbus_connection_close_sync(bus_->connection, nullptr, nullptr);
    g_object_unref(bus_->connection);
    g_main_context_unref(bus_->context);
    delete bus_;
}

std::size_t SilentSecretService::callsReceived() const {
    const std::lock_guard lock(bus_->mutex);
    return bus_->calls;
}

bool SilentSecretService::awaitCalls(std::size_t count, std::chrono::steady_clock::duration bound) const {
    std::unique_lock lock(bus_->mutex);
    return bus_->changed.wait_for(lock, bound, [&] { return bus_->calls >= count; });
}

}  // namespace tamzil::testing
