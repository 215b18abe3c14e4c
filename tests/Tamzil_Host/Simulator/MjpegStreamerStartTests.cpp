// An MJPEG start whose capture fails: the capture closes on the device threads, not on the stream's I/O thread.
#include "Tamzil_Host/Simulator/MjpegStreamer.hpp"
#include "tests/support/Eventually.hpp"
#include "Tamzil_Host/Simulator/SimulatorDeviceCalls.hpp"
#include "tests/Tamzil_Host/Simulator/SimulatorTestBackends.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <thread>

namespace tamzil::host::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The threads on which a capture's source was closed and destroyed.
struct MjpegSourceEnds {
    std::mutex mutex;
    std::vector<std::thread::id> closes;
    std::optional<std::thread::id> destroyedOn;
};

class MjpegRecordingSource : public tamzil::testing::SimulatorTestSource {
public:
    MjpegRecordingSource(std::shared_ptr<tamzil::testing::SimulatorTestScreen> screen,
                         std::shared_ptr<MjpegSourceEnds> ends)
        : SimulatorTestSource(std::move(screen)), ends_(std::move(ends)) {}
    ~MjpegRecordingSource() override {
        std::lock_guard lock(ends_->mutex);
        ends_->destroyedOn = std::this_thread::get_id();
    }
    void close() override {
        {
            std::lock_guard lock(ends_->mutex);
            ends_->closes.push_back(std::this_thread::get_id());
        }
        SimulatorTestSource::close();
    }

private:
    std::shared_ptr<MjpegSourceEnds> ends_;
};

// The device is listed but not booted, so the capture's start fails after its source was made.
// The stream's strand runs on this thread alone: the source is closed and destroyed elsewhere.
TEST(MjpegStreamerStartTest, AFailedStartClosesItsCaptureOnTheDeviceThreads) {
    auto screen = std::make_shared<tamzil::testing::SimulatorTestScreen>();
    screen->booted = false;
    auto ends = std::make_shared<MjpegSourceEnds>();
    SimulatorDeviceCalls deviceCalls;
    asio::io_context io;
    asio::thread_pool encoding{1};
    auto work = asio::make_work_guard(io);
    std::optional<std::string> failure;
    {
        SimulatorScreenPlatform platform;
        platform.framebuffers = [screen, ends] { return std::make_unique<MjpegRecordingSource>(screen, ends); };
        platform.deviceCalls = deviceCalls.executor();
        platform.idleTimer = false;
        MjpegStreamer::Setup setup{"c1", screen->bootedUdid, "device.event.user-1.phone-1.sim.frames", "user-1",
                                   "iPhone 17 Pro", std::nullopt, MjpegStreamParameters{}};
        const auto strand = asio::make_strand(asio::any_io_executor(io.get_executor()));
        auto streamer = std::make_shared<MjpegStreamer>(
            std::move(setup),
            MjpegStreamer::Services{strand, encoding.get_executor(), nullptr, platform, [](const std::string&) {}});
        // The owner holds the stream until its start has answered, as the family does.
        asio::co_spawn(strand, streamer->start(), [&, streamer](std::exception_ptr error) {
            try {
                if (error) std::rethrow_exception(error);
                failure = "started";
            } catch (const std::exception& thrown) {
                failure = thrown.what();
            }
            work.reset();
        });
    }
    const auto loopThread = std::this_thread::get_id();
    io.run_for(30s);
    EXPECT_EQ(failure.value_or("no answer"), "device not booted");

    tamzil::testing::eventually([&] {
        std::lock_guard lock(ends->mutex);
        return ends->destroyedOn.has_value();
    });
    {
        std::lock_guard lock(ends->mutex);
        ASSERT_TRUE(ends->destroyedOn.has_value());
        EXPECT_NE(*ends->destroyedOn, loopThread);
        EXPECT_EQ(ends->closes.size(), 1u);
        for (const auto& closedOn : ends->closes) EXPECT_NE(closedOn, loopThread);
    }
    deviceCalls.end();
    deviceCalls.dropUnrun();
    encoding.join();
}

}  // namespace
}  // namespace tamzil::host::testing
