// Starts threads without the disk call filter, whichever thread asks: the disk-work runner's and the few named exceptions.
#pragma once

#include <functional>
#include <thread>

namespace tamzil::platform {

// A thread inherits its creator's seccomp filter, so a thread that must make disk calls (the
// disk-work runner's, the disk write lane's) is started here: by a thread made before any
// filter, when the filter is on and the asking thread runs under it; directly otherwise, at no
// cost. The start waits only for the thread's creation, never for its work.
class UnfilteredThreads {
public:
    static std::thread start(std::function<void()> body);

    // Runs `make` where a thread it starts gets no filter (on the starter when the asking thread
    // has one) and gives its result: for a pool made at its first use, which may come from a loop.
    template <class Make>
    static auto construct(Make make) -> decltype(make()) {
        decltype(make()) made{};
        start([&] { made = make(); }).join();
        return made;
    }

    // Makes the starter thread; DiskCallFilter::enable calls it before any filter exists.
    static void startStarter();
};

}  // namespace tamzil::platform
