// Stream producers while the bus is down: a screen stream and a build log hold back instead of
// filling the connection's lane, and go on once it is back.
#include "Tamzil_Host/AppBuilds/BuildLogStream.hpp"
#include "Tamzil_Host/Simulator/MjpegStreamer.hpp"
#include "tests/TamzilBus/BusConnectionTests.hpp"
#include "tests/Tamzil_Host/BusDispatch/ConnectionPublishing.hpp"
#include "tests/Tamzil_Host/Simulator/SimulatorTestBackends.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/thread_pool.hpp>

#include <turbojpeg.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace tamzil::host::stream_backlog_tests {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

class StreamBacklogTest : public bus::testing::BusConnectionTest {
protected:
    std::unique_ptr<tamzil::testing::ConnectionPublishing> publishing;

    // Stops the server and fills the lane past its high mark, as a long outage under load does;
    // answers the backlog then.
    asio::awaitable<std::size_t> startOutage() {
        auto states = connection->stateStream();
        server.stop();
        co_await bus::testing::waitForState(states, bus::BusConnectionState::Kind::disconnected);
        for (int frame = 0; frame < 5; ++frame) connection->enqueueOrdered("padding.frame", std::string(1024 * 1024, 'p'));
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (connection->orderedBacklogBytes() <= bus::BusConnection::orderedBacklogHighBytes) {
            if (std::chrono::steady_clock::now() >= until) throw std::runtime_error("backlog never grew");
            co_await bus::testing::sleepFor(5ms);
        }
        co_return connection->orderedBacklogBytes();
    }
};

// The grey level of a JPEG's first pixel.
int firstGreyLevel(const std::string& jpeg) {
    tjhandle handle = tjInitDecompress();
    int width = 0, height = 0, subsampling = 0, colours = 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(jpeg.data());
    int level = -1;
    if (tjDecompressHeader3(handle, bytes, jpeg.size(), &width, &height, &subsampling, &colours) == 0) {
        std::vector<unsigned char> grey(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
        if (tjDecompress2(handle, bytes, jpeg.size(), grey.data(), width, 0, height, TJPF_GRAY, 0) == 0) level = grey[0];
    }
    tjDestroy(handle);
    return level;
}

asio::awaitable<void> enterStreamStrand(asio::strand<asio::any_io_executor> strand) {
    co_await asio::dispatch(asio::bind_executor(strand, asio::use_awaitable));
}

// While the lane is full the pump hands over nothing and the box keeps only the newest frame;
// once the server is back the stream resumes with the screen as it is then.
TEST_F(StreamBacklogTest, AScreenStreamWaitsForTheBusAndResumesWithTheNewestFrame) {
    makeConnection();
    auto screen = std::make_shared<tamzil::testing::SimulatorTestScreen>();
    screen->width = 64;
    screen->height = 128;
    asio::thread_pool encoding(1);
    const asio::strand<asio::any_io_executor> strand = asio::make_strand(asio::any_io_executor(io.get_executor()));
    std::shared_ptr<MjpegStreamer> streamer;
    run([&]() -> asio::awaitable<void> {
        auto frames = connection->subscribe("screen.frames");
        co_await connect();
        co_await logs.waitFor("bus subscribe active");
        publishing = std::make_unique<tamzil::testing::ConnectionPublishing>(connection);
        MjpegStreamer::Setup setup;
        setup.connectionId = "c1";
        setup.udid = screen->bootedUdid;
        setup.streamSubject = "screen.frames";
        setup.userId = "user-1";
        setup.parameters.maxFps = 30;
        MjpegStreamer::Services services{strand, encoding.get_executor(), publishing.get(), {}, {}};
        services.platform.framebuffers = tamzil::testing::simulatorTestSources(screen);
        services.platform.idleTimer = false;
        services.output = [](const std::string&) {};
        streamer = std::make_shared<MjpegStreamer>(std::move(setup), std::move(services));
        co_await enterStreamStrand(strand);
        co_await streamer->start();
        screen->change();
        const auto first = co_await bus::testing::nextWithin(frames);
        const std::size_t frameBytes = first.value().payload.size();

        const std::size_t before = co_await startOutage();
        for (int change = 0; change < 30; ++change) {
            screen->change();
            co_await bus::testing::sleepFor(30ms);
        }
        const std::size_t during = connection->orderedBacklogBytes();
        EXPECT_LE(during - before, 2 * (frameBytes + 64)) << "frames kept queuing while the bus was down";

        const int newest = static_cast<std::uint8_t>(screen->seed * 40);
        server.start();
        // Frames that went into the dying socket never arrive; the first after the outage is the newest.
        int level = -1;
        while (std::abs(level - newest) > 4) {
            const auto frame = co_await bus::testing::nextWithin(frames);
            level = firstGreyLevel(frame.value().payload);
        }
        co_await enterStreamStrand(strand);
        streamer->stop();
    });
}

// While the lane is full the drain waits; what queues meanwhile is bounded by dropping the
// oldest log chunks, never the status nor the last chunk before it.
TEST_F(StreamBacklogTest, ABuildLogWaitsForTheBusAndKeepsItsLastChunkAndStatus) {
    makeConnection();
    constexpr int chunks = 300;
    constexpr std::size_t chunkBytes = 10 * 1024;
    run([&]() -> asio::awaitable<void> {
        auto events = connection->subscribe("build.log");
        co_await connect();
        co_await logs.waitFor("bus subscribe active");
        publishing = std::make_unique<tamzil::testing::ConnectionPublishing>(connection);
        const BuildLogStream::Encoder encoder = [](const std::string&, std::int64_t seq, std::string chunk, int) {
            return std::to_string(seq) + ":" + chunk;
        };
        auto log = BuildLogStream::make(BuildEventTarget{io.get_executor(), publishing.get(), "user-1"}, "b1",
                                        std::string("build.log"), "X-Build-Event", encoder);

        const std::size_t before = co_await startOutage();
        for (int chunk = 0; chunk < chunks; ++chunk) {
            log->append(std::string(chunkBytes, 'l'), 1);
            if (chunk % 30 == 29) co_await bus::testing::sleepFor(50ms);
        }
        co_await bus::testing::sleepFor(500ms);
        const std::size_t during = connection->orderedBacklogBytes();
        EXPECT_LE(during - before, 2 * (chunkBytes + 64)) << "log chunks kept queuing while the bus was down";
        log->publishStatus("done");

        server.start();
        std::vector<std::string> received;
        for (;;) {
            const auto event = co_await bus::testing::nextWithin(events);
            received.push_back(event.value().payload);
            if (received.back() == "done") break;
        }
        if (received.size() < 2) throw std::runtime_error("only the status arrived");
        EXPECT_EQ(received[received.size() - 2].substr(0, 4), std::to_string(chunks) + ":");
        EXPECT_LT(received.size(), 1024 * 1024 / chunkBytes + 10) << "the held log was not bounded";
        std::int64_t previous = 0;
        for (std::size_t index = 0; index + 1 < received.size(); ++index) {
            const std::int64_t seq = std::stoll(received[index].substr(0, received[index].find(':')));
            EXPECT_GT(seq, previous);
            previous = seq;
        }
    });
}

}  // namespace
}  // namespace tamzil::host::stream_backlog_tests
