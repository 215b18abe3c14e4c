// GenericPasswordSearch: libsecret's asynchronous calls run on a main context of the calling thread, cut at the limit.
#include "Platform/Keychain/GenericPasswordSearch.hpp"

#include "Platform/Keychain/SecretServiceSchema.hpp"

#include <algorithm>

namespace tamzil::platform {

namespace {

// What one bounded call brings back; its completion sets done.
struct BoundedSecretCall {
    bool done = false;
    bool found = false;
    std::optional<std::string> password;
};

gboolean cancelAtLimit(gpointer cancellable) {
    g_cancellable_cancel(G_CANCELLABLE(cancellable));
    return G_SOURCE_REMOVE;
}

// Starts the call with a cancellable that the limit cancels, and turns a main
// context of this thread's own until the call has completed: a cancelled call
// completes at once with an error, so the wait ends by the limit at the latest.
template <class Start>
void runBounded(std::chrono::milliseconds limit, BoundedSecretCall& call, Start start) {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GCancellable* cancellable = g_cancellable_new();
    GSource* timer = g_timeout_source_new(static_cast<guint>(std::max<std::chrono::milliseconds::rep>(limit.count(), 0)));
    g_source_set_callback(timer, cancelAtLimit, cancellable, nullptr);
    g_source_attach(timer, context);
    start(cancellable);
    while (!call.done) g_main_context_iteration(context, TRUE);
    g_source_destroy(timer);
    // What the call left behind (the release of its proxies' subscriptions) runs
    // in this context too.
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_source_unref(timer);
    g_object_unref(cancellable);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
}

void searchFinished(GObject*, GAsyncResult* result, gpointer data) {
    auto* call = static_cast<BoundedSecretCall*>(data);
    GError* error = nullptr;
    GList* items = secret_password_search_finish(result, &error);
    call->found = items != nullptr;
    g_list_free_full(items, g_object_unref);
    g_clear_error(&error);
    call->done = true;
}

void lookupFinished(GObject*, GAsyncResult* result, gpointer data) {
    auto* call = static_cast<BoundedSecretCall*>(data);
    GError* error = nullptr;
    gchar* password = secret_password_lookup_finish(result, &error);
    if (password != nullptr && g_utf8_validate(password, -1, nullptr)) call->password = std::string(password);
    secret_password_free(password);
    g_clear_error(&error);
    call->done = true;
}

// The attribute table of the query, as libsecret's hash-table calls take it.
GHashTable* attributesOf(const GenericPasswordSearch::Query& query) {
    GHashTable* attributes = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    g_hash_table_insert(attributes, g_strdup("service"), g_strdup(query.service.c_str()));
    if (query.account) g_hash_table_insert(attributes, g_strdup("account"), g_strdup(query.account->c_str()));
    return attributes;
}

}  // namespace

bool GenericPasswordSearch::exists(const Query& query, std::chrono::milliseconds limit) {
    if (!sessionBusAddressKnown()) return false;
    BoundedSecretCall call;
    GHashTable* attributes = attributesOf(query);
    runBounded(limit, call, [&](GCancellable* cancellable) {
        secret_password_searchv(genericPasswordSchema(), attributes, SECRET_SEARCH_ALL, cancellable, searchFinished,
                                &call);
    });
    g_hash_table_unref(attributes);
    return call.found;
}

std::optional<std::string> GenericPasswordSearch::password(const Query& query, std::chrono::milliseconds limit) {
    if (!sessionBusAddressKnown()) return std::nullopt;
    BoundedSecretCall call;
    GHashTable* attributes = attributesOf(query);
    runBounded(limit, call, [&](GCancellable* cancellable) {
        secret_password_lookupv(genericPasswordSchema(), attributes, cancellable, lookupFinished, &call);
    });
    g_hash_table_unref(attributes);
    return call.password;
}

}  // namespace tamzil::platform
