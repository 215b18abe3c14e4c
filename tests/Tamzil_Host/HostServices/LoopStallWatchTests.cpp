// LoopStallWatch: a loop thread held in one call is told once per spell with the call and its file; idle threads never.
#include "Tamzil_Host/HostServices/LoopStallWatch.hpp"
#include "tests/support/Eventually.hpp"
#include "tests/support/TemporaryDirectory.hpp"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace tamzil::host {
namespace {

using namespace std::chrono_literals;
using tamzil::testing::eventually;
using tamzil::testing::TemporaryDirectory;

// Two loop threads, watched by a watch the test looks through at times it chooses, and a FIFO
// whose reads wait until the test writes to it.
class LoopStallWatchTest : public ::testing::Test {
protected:
    LoopStallWatchTest() : watch_([this](const LoopStallWatch::Stall& stall) { told(stall); }) {
        fifo_ = (folder_.path() / "held.fifo").string();
        EXPECT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
        // Read and write, so the open does not wait for a writer and each read waits for a byte.
        held_ = ::open(fifo_.c_str(), O_RDWR | O_CLOEXEC);
        EXPECT_GE(held_, 0);
        for (auto& thread : threads_)
            thread = std::thread([this] {
                ids_[started_.fetch_add(1)] = static_cast<long>(::gettid());
                watch_.run(loop_, "a test's loop");
            });
    }
    ~LoopStallWatchTest() override {
        // A case that stopped halfway may leave a read waiting.
        (void)::write(held_, "xx", 2);
        work_.reset();
        loop_.stop();
        for (auto& thread : threads_) thread.join();
        ::close(held_);
    }

    void told(const LoopStallWatch::Stall& stall) {
        std::lock_guard lock(mutex_);
        stalls_.push_back(stall);
    }
    std::vector<LoopStallWatch::Stall> stalls() {
        std::lock_guard lock(mutex_);
        return stalls_;
    }

    bool bothWaitInTheLoop() {
        return eventually([this] {
            if (started_.load() < 2) return false;
            for (const long id : ids_)
                if (!LoopStallWatch::callOf(id).waitsInLoop) return false;
            return true;
        });
    }

    // A handler that reads the held FIFO; returns once its thread is in that read.
    long postHeldRead() {
        std::atomic<long> reader{0};
        boost::asio::post(loop_, [this, &reader] {
            reader = static_cast<long>(::gettid());
            char byte;
            (void)::read(held_, &byte, 1);
        });
        EXPECT_TRUE(eventually([&] { return reader.load() != 0 && LoopStallWatch::callOf(reader).name == "read"; }));
        return reader.load();
    }
    void releaseRead(long reader) {
        ASSERT_EQ(::write(held_, "x", 1), 1);
        ASSERT_TRUE(eventually([&] { return LoopStallWatch::callOf(reader).waitsInLoop; }));
    }

    TemporaryDirectory folder_;
    std::string fifo_;
    int held_ = -1;
    std::mutex mutex_;
    std::vector<LoopStallWatch::Stall> stalls_;
    LoopStallWatch watch_;
    boost::asio::io_context loop_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{loop_.get_executor()};
    std::atomic<int> started_{0};
    std::array<long, 2> ids_{};
    std::array<std::thread, 2> threads_;
};

TEST_F(LoopStallWatchTest, AThreadHeldInOneCallIsToldOncePerSpellWithTheCallAndItsFile) {
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(bothWaitInTheLoop());
    watch_.look(start);
    watch_.look(start + 5s);
    EXPECT_TRUE(stalls().empty()) << "an idle loop thread was told as stalled";

    const long reader = postHeldRead();
    watch_.look(start + 6s);
    watch_.look(start + 6s + LoopStallWatch::stallBound / 2);
    EXPECT_TRUE(stalls().empty()) << "told before its bound";
    watch_.look(start + 6s + LoopStallWatch::stallBound);
    watch_.look(start + 9s);
    const auto firstSpell = stalls();
    ASSERT_EQ(firstSpell.size(), 1u);
    EXPECT_EQ(firstSpell[0].role, "a test's loop");
    EXPECT_EQ(firstSpell[0].thread, reader);
    EXPECT_EQ(firstSpell[0].call.name, "read");
    EXPECT_EQ(firstSpell[0].call.path, fifo_);

    releaseRead(reader);
    watch_.look(start + 10s);
    const long secondReader = postHeldRead();
    watch_.look(start + 11s);
    watch_.look(start + 13s);
    const auto secondSpell = stalls();
    ASSERT_EQ(secondSpell.size(), 2u);
    EXPECT_EQ(secondSpell[1].thread, secondReader);
    EXPECT_EQ(secondSpell[1].call.name, "read");
    releaseRead(secondReader);
}

}  // namespace
}  // namespace tamzil::host
