// GenericPasswordSearch: libsecret's asynchronous calls begun on the Secret Service loop, their answers posted back.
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

// One call in flight on the loop's thread; the library's completion ends it.
struct LoopCall {
    GCancellable* cancellable;
    GHashTable* attributes;
    Finished finished;
    GSource* limit = nullptr;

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

// The attribute table of the query, as libsecret's hash-table calls take it.
GHashTable* attributesOf(const GenericPasswordSearch::Query& query) {
    GHashTable* attributes = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    g_hash_table_insert(attributes, g_strdup("service"), g_strdup(query.service.c_str()));
    if (query.account) g_hash_table_insert(attributes, g_strdup("account"), g_strdup(query.account->c_str()));
    return attributes;
}

// Begins the call on the loop's thread, where libsecret answers it. The call keeps its own
// reference to the cancellable; with a GLib limit, the loop cancels it at that limit itself.
void startOnLoop(const GenericPasswordSearch::Query& query, bool wantPassword, GCancellable* cancellable,
                 std::optional<std::chrono::milliseconds> glibLimit, Finished finished) {
    auto* call = new LoopCall{G_CANCELLABLE(g_object_ref(cancellable)), attributesOf(query), std::move(finished)};
    SecretServiceLoop::shared().run([call, wantPassword, glibLimit] {
        if (glibLimit) {
            call->limit = g_timeout_source_new(static_cast<guint>(std::max<std::chrono::milliseconds::rep>(glibLimit->count(), 0)));
            g_source_set_callback(call->limit, cancelAtLimit, call->cancellable, nullptr);
            g_source_attach(call->limit, g_main_context_get_thread_default());
        }
        if (wantPassword)
            secret_password_lookupv(genericPasswordSchema(), call->attributes, call->cancellable, lookupFinished, call);
        else
            secret_password_searchv(genericPasswordSchema(), call->attributes, SECRET_SEARCH_ALL, call->cancellable,
                                    searchFinished, call);
    });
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
asio::awaitable<SecretAnswer> awaitCall(GenericPasswordSearch::Query query, bool wantPassword,
                                        std::chrono::milliseconds limit) {
    const auto executor = co_await asio::this_coro::executor;
    AnswerChannel channel(executor, 1);
    const auto slot = std::make_shared<AnswerSlot>();
    slot->channel = &channel;
    GCancellable* cancellable = g_cancellable_new();
    // The loop's thread only hands the answer over; the caller resumes on its own executor. An
    // answer that comes after the caller has gone (its limit passed) finds the slot closed and is dropped.
    Finished finished = [slot](SecretAnswer answer) { slot->hand(std::move(answer)); };
    startOnLoop(query, wantPassword, cancellable, std::nullopt, std::move(finished));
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

// The answer, this thread waiting; the loop's own timeout cancels the call at the limit.
SecretAnswer waitForCall(const GenericPasswordSearch::Query& query, bool wantPassword, std::chrono::milliseconds limit) {
    auto promise = std::make_shared<std::promise<SecretAnswer>>();
    auto future = promise->get_future();
    GCancellable* cancellable = g_cancellable_new();
    startOnLoop(query, wantPassword, cancellable, limit, [promise](SecretAnswer answer) { promise->set_value(std::move(answer)); });
    SecretAnswer answer = future.get();
    g_object_unref(cancellable);
    return answer;
}

}  // namespace

asio::awaitable<bool> GenericPasswordSearch::exists(Query query, std::chrono::milliseconds limit) {
    if (!sessionBusAddressKnown()) co_return false;
    auto call = awaitCall(std::move(query), false, limit);
    const SecretAnswer answer = co_await std::move(call);
    co_return answer.found();
}

asio::awaitable<GenericPasswordSearch::Lookup> GenericPasswordSearch::lookup(Query query, std::chrono::milliseconds limit) {
    if (!sessionBusAddressKnown()) co_return Lookup{Outcome::failed, std::nullopt};
    auto call = awaitCall(std::move(query), true, limit);
    SecretAnswer answer = co_await std::move(call);
    co_return Lookup{answer.outcome, std::move(answer.password)};
}

asio::awaitable<std::optional<std::string>> GenericPasswordSearch::password(Query query, std::chrono::milliseconds limit) {
    if (!sessionBusAddressKnown()) co_return std::nullopt;
    auto call = awaitCall(std::move(query), true, limit);
    SecretAnswer answer = co_await std::move(call);
    co_return std::move(answer.password);
}

bool GenericPasswordSearch::existsBlocking(const Query& query, std::chrono::milliseconds limit) {
    if (!sessionBusAddressKnown()) return false;
    return waitForCall(query, false, limit).found();
}

std::optional<std::string> GenericPasswordSearch::passwordBlocking(const Query& query, std::chrono::milliseconds limit) {
    if (!sessionBusAddressKnown()) return std::nullopt;
    return waitForCall(query, true, limit).password;
}

}  // namespace tamzil::platform
