// SecretServiceLoop: a GMainLoop on a thread of its own, its context that thread's default for its whole life.
#include "Platform/Keychain/SecretServiceLoop.hpp"

#include "Platform/Threads/UnfilteredThreads.hpp"

#include <glib.h>


namespace tamzil::platform {

struct SecretServiceLoop::Loop {
    GMainContext* context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
};

namespace {

gboolean runWork(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

void freeWork(gpointer data) { delete static_cast<std::function<void()>*>(data); }

gboolean quitLoop(gpointer loop) {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
}

}  // namespace

SecretServiceLoop& SecretServiceLoop::shared() {
    static SecretServiceLoop loop;
    return loop;
}

SecretServiceLoop::SecretServiceLoop() : loop_(new Loop) {
    // Without the disk call filter, whichever thread uses the loop first: GLib and libsecret read
    // files of their own here (and on the threads they start from here), and the loop is no
    // thread that the host's calls share.
    thread_ = UnfilteredThreads::start([loop = loop_] {
        g_main_context_push_thread_default(loop->context);
        g_main_loop_run(loop->loop);
        // What finished calls left behind (their proxies' releases) runs here too.
        while (g_main_context_iteration(loop->context, FALSE)) {
        }
        g_main_context_pop_thread_default(loop->context);
    });
}

SecretServiceLoop::~SecretServiceLoop() {
    GSource* source = g_idle_source_new();
    g_source_set_callback(source, quitLoop, loop_->loop, nullptr);
    g_source_attach(source, loop_->context);
    g_source_unref(source);
    thread_.join();
    g_main_loop_unref(loop_->loop);
    g_main_context_unref(loop_->context);
    delete loop_;
}

void SecretServiceLoop::run(std::function<void()> work) {
    // A source of the loop's own, so the work never runs on the calling thread.
    GSource* source = g_idle_source_new();
    g_source_set_callback(source, runWork, new std::function<void()>(std::move(work)), freeWork);
    g_source_attach(source, loop_->context);
    g_source_unref(source);
}

}  // namespace tamzil::platform
