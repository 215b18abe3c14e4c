// UnfilteredThreads: one starter thread, made before any filter, that creates the threads asked of it.
#include "Platform/Threads/UnfilteredThreads.hpp"

#include "Platform/Threads/DiskCallFilter.hpp"

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>

namespace tamzil::platform {

namespace {

struct StartRequest {
    std::function<void()> body;
    std::promise<std::thread> started;
};

// Lives for the whole process: threads may be asked for until its last moment.
struct Starter {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<StartRequest*> requests;

    void serve() {
        std::unique_lock lock(mutex);
        while (true) {
            wake.wait(lock, [this] { return !requests.empty(); });
            StartRequest* request = requests.front();
            requests.pop_front();
            lock.unlock();
            try {
                request->started.set_value(std::thread(std::move(request->body)));
            } catch (...) {
                request->started.set_exception(std::current_exception());
            }
            lock.lock();
        }
    }
};

Starter* starter = nullptr;

}  // namespace

void UnfilteredThreads::startStarter() {
    if (starter != nullptr) return;
    starter = new Starter;
    std::thread([] { starter->serve(); }).detach();
}

std::thread UnfilteredThreads::start(std::function<void()> body) {
    if (starter == nullptr || !DiskCallFilter::appliesToThisThread()) return std::thread(std::move(body));
    StartRequest request{std::move(body), {}};
    auto started = request.started.get_future();
    {
        std::lock_guard lock(starter->mutex);
        starter->requests.push_back(&request);
    }
    starter->wake.notify_one();
    return started.get();
}

}  // namespace tamzil::platform
