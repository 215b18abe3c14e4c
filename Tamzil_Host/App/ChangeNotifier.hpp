// A list of change callbacks that views add and remove; notify may be called from any thread.
#pragma once

#include <functional>
#include <map>
#include <mutex>

namespace tamzil::app {

class ChangeNotifier {
public:
    using Callback = std::function<void()>;

    int add(Callback callback) {
        std::lock_guard lock(mutex_);
        callbacks_.emplace(++lastId_, std::move(callback));
        return lastId_;
    }
    void remove(int id) {
        std::lock_guard lock(mutex_);
        callbacks_.erase(id);
    }
    // Callbacks run on the notifying thread, outside the lock.
    void notify() const {
        std::map<int, Callback> callbacks;
        {
            std::lock_guard lock(mutex_);
            callbacks = callbacks_;
        }
        for (const auto& [id, callback] : callbacks) callback();
    }

private:
    mutable std::mutex mutex_;
    std::map<int, Callback> callbacks_;
    int lastId_ = 0;
};

}  // namespace tamzil::app
