// A FIFO the test holds open: commands that read it wait until the test lets go, and each says on a second FIFO once it is in.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tamzil::testing {

class HeldFifo {
public:
    explicit HeldFifo(const std::filesystem::path& folder) : held_(folder / "held.fifo"), in_(folder / "in.fifo") {
        if (::mkfifo(held_.c_str(), 0600) != 0 || ::mkfifo(in_.c_str(), 0600) != 0)
            throw std::runtime_error("cannot make the FIFOs");
        // Read and write, so neither open waits for the other end; close-on-exec, so no command holds them.
        holder_ = ::open(held_.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
        signs_ = ::open(in_.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
        if (holder_ < 0 || signs_ < 0) throw std::runtime_error("cannot open the FIFOs");
    }
    ~HeldFifo() {
        release();
        ::close(signs_);
    }
    HeldFifo(const HeldFifo&) = delete;
    HeldFifo& operator=(const HeldFifo&) = delete;

    // A shell command that opens the held FIFO, says it is in, then reads the FIFO to its end:
    // it ends, with status 0, once the test lets go.
    std::string readingCommand() const {
        return "exec 3< '" + held_.string() + "'; printf . > '" + in_.string() + "'; cat <&3";
    }

    // Waits until that many commands said they are in; false at the deadline.
    boost::asio::awaitable<bool> untilIn(std::size_t count, std::chrono::seconds deadline = std::chrono::seconds(30)) {
        boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
        const auto until = std::chrono::steady_clock::now() + deadline;
        while (inCount_ < count) {
            char signs[64];
            const auto got = ::read(signs_, signs, std::min(sizeof signs, count - inCount_));
            if (got > 0) {
                inCount_ += static_cast<std::size_t>(got);
                continue;
            }
            if (got < 0 && errno != EAGAIN && errno != EINTR) throw std::runtime_error("cannot read the signs");
            if (std::chrono::steady_clock::now() > until) co_return false;
            pause.expires_after(std::chrono::milliseconds(2));
            co_await pause.async_wait(boost::asio::use_awaitable);
        }
        co_return true;
    }
    std::size_t inCount() const { return inCount_; }

    // Every reader sees the end of the FIFO once no writer is left.
    void release() {
        if (holder_ >= 0) ::close(holder_);
        holder_ = -1;
    }

private:
    std::filesystem::path held_;
    std::filesystem::path in_;
    int holder_ = -1;
    int signs_ = -1;
    std::size_t inCount_ = 0;
};

}  // namespace tamzil::testing
