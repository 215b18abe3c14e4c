// The one thread that turns GLib's main context for the Secret Service calls of the process.
#pragma once

#include <functional>
#include <thread>

namespace tamzil::platform {

// libsecret answers its asynchronous calls on the main context that was the thread's own
// when the call began; this thread keeps one turning, so a call's wait for the Secret
// Service holds no thread of the host's pools. Work given to run() starts on the loop's
// thread with that context its own; what it completes there must only post to its owner.
// One per process, made on first use (GLib keeps one session-bus connection per process
// too); its end stops the loop and joins the thread.
class SecretServiceLoop {
public:
    static SecretServiceLoop& shared();

    SecretServiceLoop();
    ~SecretServiceLoop();
    SecretServiceLoop(const SecretServiceLoop&) = delete;
    SecretServiceLoop& operator=(const SecretServiceLoop&) = delete;

    // Runs work on the loop's thread, soon; never waits for it.
    void run(std::function<void()> work);

private:
    struct Loop;
    Loop* loop_;
    std::thread thread_;
};

}  // namespace tamzil::platform
