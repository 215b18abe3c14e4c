// GenericPasswordSearch: libsecret's asynchronous calls begun on the Secret Service loop, over a session bus that may come and go, their answers posted back.
#include "Platform/Keychain/GenericPasswordSearch.hpp"

#include "Platform/Keychain/SecretServiceLoop.hpp"
#include "Platform/Keychain/SecretServiceSchema.hpp"
#include "Platform/SystemFacts/TimerClock.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

namespace tamzil::platform {

namespace asio = boost::asio;

namespace {

using SecretOutcome = GenericPasswordSearch::Outcome;

// What one call brings back; the limit's timer hands the default. The password is only handed
// on, never logged.
struct SecretAnswer {
    SecretOutcome outcome = SecretOutcome::unanswered;
    std::optional<std::string> password;
    bool found() const { return outcome == SecretOutcome::found; }
};

SecretOutcome secretOutcomeOf(const GError* error, bool found) {
    if (error != nullptr) return SecretOutcome::failed;
    return found ? SecretOutcome::found : SecretOutcome::notFound;
}

using Finished = std::function<void(SecretAnswer)>;

// What a call asks of the service: a search, a look-up of the password, or a change of the item;
// or, of the bus daemon, whether the service is offered.
enum class CallKind { search, lookup, store, clear, offer };

// One call in flight on the loop's thread; the library's completion ends it.
struct LoopCall {
    GCancellable* cancellable;
    GHashTable* attributes;
    Finished finished;
    GSource* limit = nullptr;
    CallKind kind = CallKind::search;
    // A store's label and secret; the secret is only handed to the service.
    std::string label;
    std::string secret;

    ~LoopCall() {
        if (limit != nullptr) {
            g_source_destroy(limit);
            g_source_unref(limit);
        }
        g_object_unref(cancellable);
        g_hash_table_unref(attributes);
    }
};

gboolean cancelAtLimit(gpointer cancellable) {
    g_cancellable_cancel(G_CANCELLABLE(cancellable));
    return G_SOURCE_REMOVE;
}

void searchFinished(GObject*, GAsyncResult* result, gpointer data) {
    const std::unique_ptr<LoopCall> call(static_cast<LoopCall*>(data));
    GError* error = nullptr;
    GList* items = secret_password_search_finish(result, &error);
    SecretAnswer answer;
    answer.outcome = secretOutcomeOf(error, items != nullptr);
    g_list_free_full(items, g_object_unref);
    g_clear_error(&error);
    call->finished(std::move(answer));
}

void lookupFinished(GObject*, GAsyncResult* result, gpointer data) {
    const std::unique_ptr<LoopCall> call(static_cast<LoopCall*>(data));
    GError* error = nullptr;
    gchar* password = secret_password_lookup_finish(result, &error);
    SecretAnswer answer;
    answer.outcome = secretOutcomeOf(error, password != nullptr);
    if (password != nullptr && g_utf8_validate(password, -1, nullptr)) answer.password = std::string(password);
    secret_password_free(password);
    g_clear_error(&error);
    call->finished(std::move(answer));
}

void storeFinished(GObject*, GAsyncResult* result, gpointer data) {
    const std::unique_ptr<LoopCall> call(static_cast<LoopCall*>(data));
    GError* error = nullptr;
    const gboolean stored = secret_password_store_finish(result, &error);
    SecretAnswer answer;
    answer.outcome = secretOutcomeOf(error, stored == TRUE);
    g_clear_error(&error);
    call->finished(std::move(answer));
}

// Found when an item was removed, not found when none matched.
void clearFinished(GObject*, GAsyncResult* result, gpointer data) {
    const std::unique_ptr<LoopCall> call(static_cast<LoopCall*>(data));
    GError* error = nullptr;
    const gboolean removed = secret_password_clear_finish(result, &error);
    SecretAnswer answer;
    answer.outcome = secretOutcomeOf(error, removed == TRUE);
    g_clear_error(&error);
    call->finished(std::move(answer));
}

// The process's session-bus connection as the loop's calls find it, held on the loop's thread
// only. GLib's shared connection raises SIGTERM in the process when its bus goes, unless told
// not to; and libsecret keeps its proxy on the connection it first used, which stays closed
// once its bus has gone. So each call first takes a connection that is open and told not to
// end the process; one found closed is let go with libsecret's proxy, and the next call
// connects afresh to the bus that is there by then.
GDBusConnection* heldSessionBus = nullptr;

void dropClosedSessionBus() {
    if (heldSessionBus == nullptr || !g_dbus_connection_is_closed(heldSessionBus)) return;
    secret_service_disconnect();
    g_object_unref(heldSessionBus);
    heldSessionBus = nullptr;
}

// The calls that wait while the session bus is being reached: one connect at a time, so a bus
// that hangs holds one of GLib's threads, not one for each call that meanwhile comes.
std::vector<std::function<void(bool)>> sessionBusWaiters;

void sessionBusReached(GObject*, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_finish(result, &error);
    g_clear_error(&error);
    if (bus != nullptr) {
        g_dbus_connection_set_exit_on_close(bus, FALSE);
        if (heldSessionBus == nullptr) heldSessionBus = bus;
        else g_object_unref(bus);
    }
    const bool open = heldSessionBus != nullptr && !g_dbus_connection_is_closed(heldSessionBus);
    std::vector<std::function<void(bool)>> waiting = std::move(sessionBusWaiters);
    sessionBusWaiters.clear();
    for (auto& each : waiting) each(open);
}

// On the loop's thread: runs `then` with whether an open session bus is there to call.
void withSessionBus(std::function<void(bool)> then) {
    dropClosedSessionBus();
    if (heldSessionBus != nullptr) {
        then(true);
        return;
    }
    sessionBusWaiters.push_back(std::move(then));
    if (sessionBusWaiters.size() == 1) g_bus_get(G_BUS_TYPE_SESSION, nullptr, sessionBusReached, nullptr);
}

void activatableNamesAnswered(GObject* source, GAsyncResult* result, gpointer data) {
    const std::unique_ptr<LoopCall> call(static_cast<LoopCall*>(data));
    GError* error = nullptr;
    GVariant* names = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    bool found = false;
    if (names != nullptr) {
        GVariantIter* each = nullptr;
        g_variant_get(names, "(as)", &each);
        const gchar* name = nullptr;
        while (g_variant_iter_loop(each, "&s", &name))
            if (g_strcmp0(name, secretsBusName) == 0) found = true;
        g_variant_iter_free(each);
        g_variant_unref(names);
    }
    call->finished(SecretAnswer{secretOutcomeOf(error, found), std::nullopt});
    g_clear_error(&error);
}

void ownerAnswered(GObject* source, GAsyncResult* result, gpointer data) {
    auto* call = static_cast<LoopCall*>(data);
    GError* error = nullptr;
    GVariant* owned = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    gboolean hasOwner = FALSE;
    if (owned != nullptr) {
        g_variant_get(owned, "(b)", &hasOwner);
        g_variant_unref(owned);
    }
    if (error != nullptr || hasOwner) {
        const std::unique_ptr<LoopCall> ended(call);
        ended->finished(SecretAnswer{secretOutcomeOf(error, hasOwner == TRUE), std::nullopt});
        g_clear_error(&error);
        return;
    }
    // Not running: offered all the same when the bus can start it on demand.
    g_dbus_connection_call(G_DBUS_CONNECTION(source), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, -1,
                           call->cancellable, activatableNamesAnswered, call);
}

// On the loop's thread: hands the call to libsecret, or, for the offer, asks the bus daemon.
void beginCall(LoopCall* call) {
    switch (call->kind) {
        case CallKind::offer:
            g_dbus_connection_call(heldSessionBus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                   "NameHasOwner", g_variant_new("(s)", secretsBusName), G_VARIANT_TYPE("(b)"),
                                   G_DBUS_CALL_FLAGS_NONE, -1, call->cancellable, ownerAnswered, call);
            break;
        case CallKind::lookup:
            secret_password_lookupv(genericPasswordSchema(), call->attributes, call->cancellable, lookupFinished, call);
            break;
        case CallKind::search:
            secret_password_searchv(genericPasswordSchema(), call->attributes, SECRET_SEARCH_ALL, call->cancellable,
                                    searchFinished, call);
            break;
        case CallKind::store:
            // Storing under the same attributes replaces the item in place.
            secret_password_storev(genericPasswordSchema(), call->attributes, SECRET_COLLECTION_DEFAULT, call->label.c_str(),
                                   call->secret.c_str(), call->cancellable, storeFinished, call);
            break;
        case CallKind::clear:
            secret_password_clearv(genericPasswordSchema(), call->attributes, call->cancellable, clearFinished, call);
            break;
    }
}

// The attribute table of the query, as libsecret's hash-table calls take it.
GHashTable* attributesOf(const GenericPasswordSearch::Query& query) {
    GHashTable* attributes = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    g_hash_table_insert(attributes, g_strdup("service"), g_strdup(query.service.c_str()));
    if (query.account) g_hash_table_insert(attributes, g_strdup("account"), g_strdup(query.account->c_str()));
    return attributes;
}

// Begins the call on the loop's thread, where libsecret answers it. The call keeps its own
// reference to the cancellable; with a GLib limit, the loop cancels it at that limit itself.
// A session bus that is not there fails the call at once: the keychain is unreadable while it is gone.
void startOnLoop(LoopCall* call, std::optional<std::chrono::milliseconds> glibLimit) {
    SecretServiceLoop::shared().run([call, glibLimit] {
        if (glibLimit) {
            call->limit = g_timeout_source_new(static_cast<guint>(std::max<std::chrono::milliseconds::rep>(glibLimit->count(), 0)));
            g_source_set_callback(call->limit, cancelAtLimit, call->cancellable, nullptr);
            g_source_attach(call->limit, g_main_context_get_thread_default());
        }
        withSessionBus([call](bool reached) {
            if (reached) {
                beginCall(call);
                return;
            }
            const std::unique_ptr<LoopCall> failed(call);
            failed->finished(SecretAnswer{SecretOutcome::failed, std::nullopt});
        });
    });
}

LoopCall* newCall(const GenericPasswordSearch::Query& query, CallKind kind, GCancellable* cancellable, Finished finished) {
    auto* call = new LoopCall{G_CANCELLABLE(g_object_ref(cancellable)), attributesOf(query), std::move(finished)};
    call->kind = kind;
    return call;
}

// Cancels on the loop's thread (a call already finished is not touched) and drops the caller's reference.
void cancelOnLoop(GCancellable* cancellable) {
    SecretServiceLoop::shared().run([cancellable] {
        g_cancellable_cancel(cancellable);
        g_object_unref(cancellable);
    });
}

using AnswerChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, SecretAnswer)>;

// Where the loop's thread hands an answer to the waiting caller. The caller owns the channel and
// closes the slot before it lets the channel go, so the loop's thread never holds the channel
// itself: an asio object must not outlive, nor end on another thread after, the loop it serves.
struct AnswerSlot {
    std::mutex mutex;
    AnswerChannel* channel = nullptr;

    void hand(SecretAnswer answer) {
        const std::lock_guard lock(mutex);
        if (channel != nullptr) channel->try_send(boost::system::error_code{}, std::move(answer));
    }
    void close() {
        const std::lock_guard lock(mutex);
        channel = nullptr;
    }
};

// The answer, or nothing once the limit's timer on the caller's executor ends first. No
// awaitable operator races the two: the caller may run on a pool of several threads, where
// a cancellation slot shared by the race's branches would be touched from two threads at
// once. The timer hands an empty answer through the same slot instead, and the receive
// listens on no slot of the caller's.
asio::awaitable<SecretAnswer> awaitCall(GenericPasswordSearch::Query query, CallKind kind, std::chrono::milliseconds limit,
                                        std::string label = {}, std::string secret = {}) {
    const auto executor = co_await asio::this_coro::executor;
    AnswerChannel channel(executor, 1);
    const auto slot = std::make_shared<AnswerSlot>();
    slot->channel = &channel;
    GCancellable* cancellable = g_cancellable_new();
    // The loop's thread only hands the answer over; the caller resumes on its own executor. An
    // answer that comes after the caller has gone (its limit passed) finds the slot closed and is dropped.
    Finished finished = [slot](SecretAnswer answer) { slot->hand(std::move(answer)); };
    LoopCall* call = newCall(query, kind, cancellable, std::move(finished));
    call->label = std::move(label);
    call->secret = std::move(secret);
    startOnLoop(call, std::nullopt);
    Timer limitTimer(executor, GenericPasswordSearch::limitTimerName, limit);
    limitTimer.async_wait([slot](const boost::system::error_code& error) {
        if (!error) slot->hand(SecretAnswer{});
    });
    auto onNoSlot = asio::bind_cancellation_slot(asio::cancellation_slot(), asio::as_tuple(asio::use_awaitable));
    auto receive = channel.async_receive(std::move(onNoSlot));
    auto [error, received] = co_await std::move(receive);
    slot->close();
    limitTimer.cancel();
    cancelOnLoop(cancellable);
    SecretAnswer answer;
    if (!error) answer = std::move(received);
    else answer.outcome = SecretOutcome::failed;
    co_return answer;
}

// The answer, this thread waiting at most the limit; the loop's own timeout cancels the call then.
SecretAnswer waitForCall(const GenericPasswordSearch::Query& query, CallKind kind, std::chrono::milliseconds limit,
                         std::string label = {}, std::string secret = {}) {
    auto promise = std::make_shared<std::promise<SecretAnswer>>();
    auto future = promise->get_future();
    GCancellable* cancellable = g_cancellable_new();
    LoopCall* call = newCall(query, kind, cancellable, [promise](SecretAnswer answer) { promise->set_value(std::move(answer)); });
    call->label = std::move(label);
    call->secret = std::move(secret);
    startOnLoop(call, limit);
    // Waited for no longer than the limit: a call still waiting for the session bus to be
    // reached (one that hangs) is not ended by the loop's timeout.
    SecretAnswer answer;
    if (future.wait_for(limit) == std::future_status::ready) answer = future.get();
    // Cut by the loop's timeout: told apart from an answered failure.
    if (answer.outcome == SecretOutcome::failed && g_cancellable_is_cancelled(cancellable)) answer.outcome = SecretOutcome::unanswered;
    cancelOnLoop(cancellable);
    return answer;
}

}  // namespace

asio::awaitable<bool> GenericPasswordSearch::exists(Query query, std::chrono::milliseconds limit) {
    if (!sessionBusAddressKnown()) co_return false;
    auto call = awaitCall(std::move(query), CallKind::search, limit);
    const SecretAnswer answer = co_await std::move(call);
    co_return answer.found();
}

asio::awaitable<GenericPasswordSearch::Lookup> GenericPasswordSearch::lookup(Query query, std::chrono::milliseconds limit) {
    if (!sessionBusAddressKnown()) co_return Lookup{Outcome::failed, std::nullopt};
    auto call = awaitCall(std::move(query), CallKind::lookup, limit);
    SecretAnswer answer = co_await std::move(call);
    co_return Lookup{answer.outcome, std::move(answer.password)};
}

asio::awaitable<std::optional<std::string>> GenericPasswordSearch::password(Query query, std::chrono::milliseconds limit) {
    if (!sessionBusAddressKnown()) co_return std::nullopt;
    auto call = awaitCall(std::move(query), CallKind::lookup, limit);
    SecretAnswer answer = co_await std::move(call);
    co_return std::move(answer.password);
}

asio::awaitable<GenericPasswordSearch::Outcome> GenericPasswordSearch::store(Query query, std::string label, std::string secret,
                                                                           std::chrono::milliseconds limit) {
    if (!sessionBusAddressKnown()) co_return Outcome::failed;
    auto call = awaitCall(std::move(query), CallKind::store, limit, std::move(label), std::move(secret));
    const SecretAnswer answer = co_await std::move(call);
    co_return answer.outcome;
}

asio::awaitable<GenericPasswordSearch::Outcome> GenericPasswordSearch::clear(Query query, std::chrono::milliseconds limit) {
    if (!sessionBusAddressKnown()) co_return Outcome::failed;
    auto call = awaitCall(std::move(query), CallKind::clear, limit);
    const SecretAnswer answer = co_await std::move(call);
    co_return answer.outcome;
}

bool GenericPasswordSearch::existsBlocking(const Query& query, std::chrono::milliseconds limit) {
    if (!sessionBusAddressKnown()) return false;
    return waitForCall(query, CallKind::search, limit).found();
}

std::optional<std::string> GenericPasswordSearch::passwordBlocking(const Query& query, std::chrono::milliseconds limit) {
    if (!sessionBusAddressKnown()) return std::nullopt;
    return waitForCall(query, CallKind::lookup, limit).password;
}

GenericPasswordSearch::Lookup GenericPasswordSearch::lookupBlocking(const Query& query, std::chrono::milliseconds limit) {
    if (!sessionBusAddressKnown()) return {Outcome::failed, std::nullopt};
    SecretAnswer answer = waitForCall(query, CallKind::lookup, limit);
    return {answer.outcome, std::move(answer.password)};
}

GenericPasswordSearch::Outcome GenericPasswordSearch::storeBlocking(const Query& query, std::string label, std::string secret,
                                                                   std::chrono::milliseconds limit) {
    if (!sessionBusAddressKnown()) return Outcome::failed;
    return waitForCall(query, CallKind::store, limit, std::move(label), std::move(secret)).outcome;
}

GenericPasswordSearch::Outcome GenericPasswordSearch::clearBlocking(const Query& query, std::chrono::milliseconds limit) {
    if (!sessionBusAddressKnown()) return Outcome::failed;
    return waitForCall(query, CallKind::clear, limit).outcome;
}

asio::awaitable<GenericPasswordSearch::Outcome> GenericPasswordSearch::serviceOffered(std::chrono::milliseconds limit) {
    if (!sessionBusAddressKnown()) co_return Outcome::failed;
    auto call = awaitCall({}, CallKind::offer, limit);
    const SecretAnswer answer = co_await std::move(call);
    co_return answer.outcome;
}

}  // namespace tamzil::platform
