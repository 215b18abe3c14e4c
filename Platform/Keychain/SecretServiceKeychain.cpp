#include "Platform/Keychain/SecretServiceKeychain.hpp"

#include "Platform/Keychain/GenericPasswordSearch.hpp"
#include "Platform/Keychain/SecretServiceSchema.hpp"

#include <string>

namespace tamzil::platform {

namespace {

// Asks the bus daemon whether a name is owned now or can be started on demand.
bool busOffers(GDBusConnection* bus, const char* name) {
    GError* error = nullptr;
    GVariant* owned = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
    if (owned != nullptr) {
        gboolean hasOwner = FALSE;
        g_variant_get(owned, "(b)", &hasOwner);
        g_variant_unref(owned);
        if (hasOwner) return true;
    }
    g_clear_error(&error);
    GVariant* activatable = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListActivatableNames", nullptr,
        G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
    if (activatable == nullptr) {
        g_clear_error(&error);
        return false;
    }
    bool found = false;
    GVariantIter* names = nullptr;
    g_variant_get(activatable, "(as)", &names);
    const gchar* each = nullptr;
    while (g_variant_iter_loop(names, "&s", &each))
        if (g_strcmp0(each, name) == 0) found = true;
    g_variant_iter_free(names);
    g_variant_unref(activatable);
    return found;
}

}  // namespace

SecretServiceKeychain::SecretServiceKeychain(std::string service) : service_(std::move(service)) {}

bool SecretServiceKeychain::isAvailable() {
    if (!sessionBusAddressKnown()) return false;
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
        g_clear_error(&error);
        return false;
    }
    // The process's shared connection: its bus going away must not end the host (GLib raises
    // SIGTERM for it unless told not to); the keychain is only unreadable until the bus is back.
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    const bool offered = busOffers(bus, secretsBusName);
    g_object_unref(bus);
    return offered;
}

Keychain::ReadResult SecretServiceKeychain::read(std::string_view account) {
    const std::string name(account);
    GError* error = nullptr;
    gchar* password = secret_password_lookup_sync(genericPasswordSchema(), nullptr, &error, "service", service_.c_str(), "account",
                                                  name.c_str(), nullptr);
    if (error != nullptr) {
        g_clear_error(&error);
        return {std::nullopt, KeychainStatus::unavailable};
    }
    if (password == nullptr) return {std::nullopt, KeychainStatus::itemNotFound};
    std::optional<std::string> text;
    if (g_utf8_validate(password, -1, nullptr)) text = std::string(password);
    secret_password_free(password);
    return {text, KeychainStatus::success};
}

boost::asio::awaitable<Keychain::ReadResult> SecretServiceKeychain::readAwaiting(std::string account,
                                                                                std::chrono::milliseconds limit) {
    using Outcome = GenericPasswordSearch::Outcome;
    auto lookup = GenericPasswordSearch::lookup({service_, std::move(account)}, limit);
    GenericPasswordSearch::Lookup answer = co_await std::move(lookup);
    ReadResult result;
    switch (answer.outcome) {
        case Outcome::found:
            result.text = std::move(answer.password);
            break;
        case Outcome::notFound:
            result.status = KeychainStatus::itemNotFound;
            break;
        case Outcome::failed:
            result.status = KeychainStatus::unavailable;
            break;
        case Outcome::unanswered:
            result.status = KeychainStatus::unavailable;
            result.unanswered = true;
            break;
    }
    co_return result;
}

bool SecretServiceKeychain::write(std::string_view account, std::string_view text) {
    const std::string name(account);
    const std::string value(text);
    const std::string label = labelOf(name);
    GError* error = nullptr;
    // Storing under the same attributes replaces the item in place.
    const gboolean stored = secret_password_store_sync(genericPasswordSchema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(),
                                                       nullptr, &error, "service", service_.c_str(), "account",
                                                       name.c_str(), nullptr);
    g_clear_error(&error);
    return stored == TRUE;
}

bool SecretServiceKeychain::remove(std::string_view account) {
    const std::string name(account);
    GError* error = nullptr;
    secret_password_clear_sync(genericPasswordSchema(), nullptr, &error, "service", service_.c_str(), "account", name.c_str(), nullptr);
    // Clearing an item that does not exist is not an error.
    const bool ok = error == nullptr;
    g_clear_error(&error);
    return ok;
}

namespace {

Keychain::ChangeResult changeResultOf(GenericPasswordSearch::Outcome outcome, bool noItemIsDone) {
    using Outcome = GenericPasswordSearch::Outcome;
    switch (outcome) {
        case Outcome::found:
            return {};
        case Outcome::notFound:
            if (noItemIsDone) return {};
            break;
        case Outcome::unanswered:
            return {KeychainStatus::unavailable, true};
        case Outcome::failed:
            break;
    }
    return {KeychainStatus::unavailable, false};
}

}  // namespace

boost::asio::awaitable<Keychain::ChangeResult> SecretServiceKeychain::writeAwaiting(std::string account, std::string text,
                                                                                   std::chrono::milliseconds limit) {
    std::string label = labelOf(account);
    auto store = GenericPasswordSearch::store({service_, std::move(account)}, std::move(label), std::move(text), limit);
    const GenericPasswordSearch::Outcome outcome = co_await std::move(store);
    co_return changeResultOf(outcome, false);
}

boost::asio::awaitable<Keychain::ChangeResult> SecretServiceKeychain::removeAwaiting(std::string account,
                                                                                    std::chrono::milliseconds limit) {
    auto clear = GenericPasswordSearch::clear({service_, std::move(account)}, limit);
    const GenericPasswordSearch::Outcome outcome = co_await std::move(clear);
    // Clearing an item that does not exist is not an error.
    co_return changeResultOf(outcome, true);
}

}  // namespace tamzil::platform
