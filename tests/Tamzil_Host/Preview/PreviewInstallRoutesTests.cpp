// Install downloads through the gateway stream, with handlers of the test.
#include "Platform/SystemFacts/TimerClock.hpp"
#include "Tamzil_Host/Preview/PreviewLocalProxy.hpp"
#include "Tamzil_Host/Processes/DiskWorkRunner.hpp"
#include "tests/support/FuseMirror.hpp"
#include "tests/support/IoThread.hpp"
#include "TamzilProto/GrpcStatusError.hpp"
#include "tests/support/TemporaryDirectory.hpp"
#include "PreviewAnswer.hpp"
#include "PreviewTestSupport.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <sys/stat.h>

namespace tamzil::host {
namespace {

using tamzil::testing::IoThread;
using tamzil::testing::PreviewAnswer;
namespace preview = tamzil::v1::preview;

// Answers each known path with its answer, and records what it was asked.
class PreviewTestInstallHandlers : public InstallDownloadHandlers {
public:
    std::map<std::string, InstallAnswer> answers;
    std::vector<std::tuple<std::string, std::string, std::optional<std::string>>> asked;

    boost::asio::awaitable<std::optional<InstallAnswer>> handleOta(std::string path, std::string method,
                                                                  std::optional<std::string> range) override {
        co_return look(std::move(path), std::move(method), std::move(range));
    }
    boost::asio::awaitable<std::optional<InstallAnswer>> handleAndroidInstall(std::string path, std::string method,
                                                                             std::optional<std::string> range) override {
        co_return look(std::move(path), std::move(method), std::move(range));
    }

private:
    std::optional<InstallAnswer> look(std::string path, std::string method, std::optional<std::string> range) {
        asked.emplace_back(path, method, range);
        const auto found = answers.find(path);
        if (found == answers.end()) return std::nullopt;
        return found->second;
    }
};

// Counts a download's body chunks without keeping them; from the chunk `turn` on the stream is
// gone: its writes fail, or its relay is ended there (a single-threaded loop runs both).
class PreviewEndingSink : public proto::PreviewGateway::RequestWriter::Sink {
public:
    PreviewEndingSink(std::size_t turn, bool failing) : turn_(turn), failing_(failing) {}

    boost::asio::awaitable<void> write(const proto::PreviewGateway::ClientMessage& message) override {
        if (!message.has_http_body_chunk()) co_return;
        ++chunks;
        if (chunks < turn_) co_return;
        if (chunks > turn_) ++afterTurn;
        if (!failing_) {
            if (chunks == turn_) end->end();
            co_return;
        }
        throw proto::GrpcStatusError(grpc::StatusCode::UNAVAILABLE, "stream closed");
    }

    std::shared_ptr<PreviewRelayEnd> end = std::make_shared<PreviewRelayEnd>();
    std::size_t chunks = 0;
    std::size_t afterTurn = 0;  // chunks written or tried once the stream was gone

private:
    std::size_t turn_;
    bool failing_;
};

class PreviewInstallRoutesTest : public ::testing::Test {
protected:
    PreviewInstallRoutesTest() {
        std::string bytes(2 * 1048576, '\0');
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % 241);
        std::ofstream(folder_.path() / "app.ipa", std::ios::binary) << bytes;
        artifact_ = bytes;
    }

    PreviewAnswer ask(const std::string& method, const std::string& path, std::vector<std::string> lines = {}) {
        tamzil::testing::PreviewRecordedStream stream(io_);
        preview::PreviewRequest request;
        request.set_session_id("dl");
        request.set_method(method);
        request.set_path(path);
        request.set_target("not a target");
        for (auto& line : lines) request.add_header_lines(line);
        io_.run(proxy_.handleHttpRequest(request, stream.writer));
        return PreviewAnswer::gather(stream.sink->messages());
    }
    InstallFileAnswer file(std::uint64_t offset, std::uint64_t length) const {
        return InstallFileAnswer{206, {"content-type: application/octet-stream"}, folder_.path() / "app.ipa", offset, length};
    }

    tamzil::testing::TemporaryDirectory folder_;
    std::string artifact_;
    IoThread io_;
    std::shared_ptr<PreviewTestInstallHandlers> handlers_ = std::make_shared<PreviewTestInstallHandlers>();
    PreviewSessionCache cache_{std::make_shared<PreviewLocalTrust>("/nonexistent")};
    PreviewLocalProxy proxy_{cache_, handlers_};
};

TEST_F(PreviewInstallRoutesTest, SendsFileSlicesInChunks) {
    handlers_->answers["/ota/slice"] = file(100, 1048577);
    handlers_->answers["/android-install/short"] = file(2 * 1048576 - 10, 100);
    handlers_->answers["/ota/empty"] = file(0, 0);
    const auto slice = ask("GET", "/ota/slice", {"Range : bytes=100-"});
    EXPECT_EQ(slice.status, 206u);
    EXPECT_TRUE(slice.streaming);
    EXPECT_EQ(slice.chunkSizes(), (std::vector<std::size_t>{524288, 524288, 1, 0}));
    EXPECT_EQ(slice.body, artifact_.substr(100, 1048577));
    EXPECT_EQ(std::get<2>(handlers_->asked.back()), "bytes=100-");
    const auto shortFile = ask("GET", "/android-install/short");
    EXPECT_EQ(shortFile.chunkSizes(), (std::vector<std::size_t>{10, 0}));
    EXPECT_EQ(ask("GET", "/ota/empty").chunkSizes(), (std::vector<std::size_t>{0}));
}

TEST_F(PreviewInstallRoutesTest, ADownloadStopsReadingWhenItsStreamIsGone) {
    // 256 MiB without disk blocks: 512 chunks, were it read to its end.
    constexpr std::uint64_t size = 256ull * 1024 * 1024;
    std::filesystem::resize_file(folder_.path() / "app.ipa", size);
    handlers_->answers["/ota/app.ipa"] = file(0, size);
    handlers_->answers["/android-install/app.apk"] = file(0, size);
    struct Case {
        std::string path;
        bool failing;
        std::size_t failedLines;
    };
    const std::vector<Case> cases{
        {"/ota/app.ipa", false, 0},             // the stream ended
        {"/android-install/app.apk", true, 1},  // the stream took no more writes
    };
    for (const auto& test : cases) {
        constexpr std::size_t turn = 3;
        const auto sink = std::make_shared<PreviewEndingSink>(turn, test.failing);
        const auto writer = std::make_shared<PreviewStreamWriter>(io_.executor());
        io_.run(writer->installWriter(proto::PreviewGateway::RequestWriter(sink)));
        preview::PreviewRequest request;
        request.set_session_id("dl");
        request.set_method("GET");
        request.set_path(test.path);
        ::testing::internal::CaptureStdout();
        io_.run(proxy_.handleHttpRequest(request, writer, sink->end), std::chrono::seconds(120));
        const auto printed = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(sink->chunks, turn) << test.path;
        EXPECT_EQ(sink->afterTurn, 0u) << test.path;
        std::size_t failedLines = 0;
        for (auto at = printed.find("[Preview] stream write failed: "); at != std::string::npos;
             at = printed.find("[Preview] stream write failed: ", at + 1))
            ++failedLines;
        EXPECT_EQ(failedLines, test.failedLines) << test.path;
    }
}

// An artifact whose open hangs on its disk is a step of the runner: answered 503 with its path at
// the step's bound, while a download of another artifact is served meanwhile.
TEST_F(PreviewInstallRoutesTest, AnArtifactOnAHungDiskIsAnsweredWithItsPathWhileOthersDownload) {
    using namespace std::chrono_literals;
    if (!tamzil::testing::FuseMirror::available()) GTEST_SKIP() << "no FUSE mount here";
    tamzil::testing::FuseMirror disk;
    std::ofstream(disk.backing() / "hung.ipa") << "x";
    const std::string hung = std::filesystem::canonical(disk.root()).string() + "/hung.ipa";
    handlers_->answers["/ota/hung.ipa"] = InstallFileAnswer{200, {}, hung, 0, 1};
    handlers_->answers["/ota/slice"] = file(0, 10);
    platform::TimerClock::Hold clock;
    disk.hang("open", "/hung.ipa");
    tamzil::testing::PreviewRecordedStream stream(io_);
    preview::PreviewRequest request;
    request.set_session_id("hung");
    request.set_method("GET");
    request.set_path("/ota/hung.ipa");
    auto answer = boost::asio::co_spawn(io_.executor(), proxy_.handleHttpRequest(request, stream.writer),
                                        boost::asio::use_future);
    ASSERT_TRUE(disk.waitUntilBlocked(1));
    EXPECT_EQ(ask("GET", "/ota/slice").body, artifact_.substr(0, 10));
    EXPECT_EQ(answer.wait_for(0s), std::future_status::timeout);
    ASSERT_TRUE(clock.awaitWaits(DiskWorkRunner::boundWaitName, 1));
    clock.advance(PreviewInstallRoutes::artifactStepBound);
    ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
    answer.get();
    const auto refused = PreviewAnswer::gather(stream.sink->messages());
    EXPECT_EQ(refused.status, 503u);
    EXPECT_EQ(refused.line("x-tamzil-gateway-error"), "OTA");
    EXPECT_EQ(refused.body, DiskWorkRunner::unansweredText(hung, PreviewInstallRoutes::artifactStepBound));
    disk.release();
}

TEST_F(PreviewInstallRoutesTest, AnswersHeadAndBufferedResultsWhole) {
    handlers_->answers["/ota/app.ipa"] = file(0, 5);
    handlers_->answers["/ota/missing.ipa"] = InstallFileAnswer{200, {}, folder_.path() / "gone.ipa", 0, 5};
    handlers_->answers["/ota/manifest"] = InstallBufferedAnswer{200, {"content-type: text/xml"}, "<plist/>"};
    const auto head = ask("head", "/ota/missing.ipa");  // HEAD never opens the file
    EXPECT_EQ(head.status, 200u);
    EXPECT_FALSE(head.streaming);
    EXPECT_TRUE(head.chunks.empty());
    const auto manifest = ask("GET", "/ota/manifest");
    EXPECT_EQ(manifest.body, "<plist/>");
    EXPECT_EQ(manifest.lines, std::vector<std::string>{"content-type: text/xml"});
}

TEST_F(PreviewInstallRoutesTest, AnswersFailuresWithTheRoutesCodes) {
    handlers_->answers["/ota/denied"] = InstallErrorAnswer{403, "Link expired."};
    handlers_->answers["/android-install/denied"] = InstallErrorAnswer{410, "Gone."};
    handlers_->answers["/ota/missing.ipa"] = InstallFileAnswer{200, {}, folder_.path() / "gone.ipa", 0, 5};
    handlers_->answers["/android-install/missing.apk"] = InstallFileAnswer{200, {}, folder_.path() / "gone.apk", 0, 5};
    // An artifact swapped for a FIFO is no file to serve: its open never waits for a writer.
    ASSERT_EQ(::mkfifo((folder_.path() / "pipe.ipa").c_str(), 0600), 0);
    handlers_->answers["/ota/pipe.ipa"] = InstallFileAnswer{200, {}, folder_.path() / "pipe.ipa", 0, 5};
    handlers_->answers["/android-install/pipe.apk"] = InstallFileAnswer{200, {}, folder_.path() / "pipe.ipa", 0, 5};
    struct Case {
        std::string path;
        unsigned status;
        std::string code;
        std::string text;
    };
    const std::vector<Case> cases{
        {"/ota/unknown", 404, "Not found", "Unknown OTA path."},
        {"/ota/denied", 403, "OTA", "Link expired."},
        {"/ota/missing.ipa", 404, "OTA", "IPA not readable."},
        {"/android-install/unknown", 404, "Android install", "Unknown install path."},
        {"/android-install/denied", 410, "Android install", "Gone."},
        {"/android-install/missing.apk", 404, "Android install", "APK not readable."},
        {"/ota/pipe.ipa", 404, "OTA", "IPA not readable."},
        {"/android-install/pipe.apk", 404, "Android install", "APK not readable."},
    };
    for (const auto& test : cases) {
        const auto answer = ask("GET", test.path);
        EXPECT_EQ(answer.status, test.status) << test.path;
        EXPECT_EQ(answer.line("x-tamzil-gateway-error"), test.code) << test.path;
        EXPECT_EQ(answer.body, test.text) << test.path;
        EXPECT_TRUE(answer.chunks.empty()) << test.path;
    }
}

}  // namespace
}  // namespace tamzil::host
