// The pricing store against catalogue stubs on loopback, the usage service and the usage report publisher.
#include "Platform/Crypto/Digests.hpp"
#include "Platform/SystemLog/CapturingSystemLog.hpp"
#include "Platform/SystemFacts/TimerClock.hpp"
#include "TamzilBus/BusError.hpp"
#include "Tamzil_Host/Transcripts/AgentTranscriptUsageService.hpp"
#include "Tamzil_Host/Transcripts/AgentUsageReportPublisher.hpp"
#include "Tamzil_Host/Transcripts/TranscriptUsagePricingStore.hpp"
#include "tests/Platform/LocalHttpsServer.hpp"
#include "tests/Tamzil_Host/Transcripts/TranscriptFixtures.hpp"
#include "tests/support/IoThread.hpp"
#include "tests/support/TemporaryDirectory.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <future>
#include <sys/stat.h>
#include <unistd.h>
#include <thread>
#include <fstream>
#include <mutex>

namespace tamzil::transcripts {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using testing::LocalHttpsServer;

const std::string modelPath = "/api.json";
const std::string perTokenPath = "/BerriAI/litellm/main/model_prices_and_context_window.json";

class PricingTest : public ::testing::Test {
protected:
    testing::TemporaryDirectory folder;
    LocalHttpsServer web;
    std::shared_ptr<platform::CapturingSystemLog> systemLog = std::make_shared<platform::CapturingSystemLog>();
    host::RemoteLogger logger{systemLog};
    std::atomic<std::int64_t> nowMs{1'718'000'000'000};  // 2024-06-10
    testing::IoThread io;  // ends before the members its work uses

    void serveCatalogues() {
        web.answer(perTokenPath, {200, json{{"claude-sonnet-4", {{"input_cost_per_token", 1e-6}, {"output_cost_per_token", 1e-6}}},
                                            {"gpt-5", {{"input_cost_per_token", 1.25e-6}, {"output_cost_per_token", 10e-6}}}}
                                           .dump()});
        web.answer(modelPath, {200, json{{"anthropic", {{"models", {{"claude-sonnet-4", {{"cost", {{"input", 3}, {"output", 15}}}}}}}}}}.dump()});
    }
    void catalogueDown() {
        web.answer(perTokenPath, {503, "down"});
        web.answer(modelPath, {200, "not json"});
    }
    // One Claude Code transcript under the folder, and a scanner's options for it.
    TranscriptUsageScanner::Options oneTranscript() {
        testing::writeLines(folder.path() / ".claude" / "projects" / "p" / "s.jsonl",
                            {testing::claudeAssistantLine({"2024-03-10T12:00:00Z", "claude-sonnet-4", "m", "r"})});
        TranscriptUsageScanner::Options options;
        options.home = folder.path();
        options.cacheFolder = folder.path() / "caches";
        return options;
    }
    std::shared_ptr<TranscriptUsagePricingStore> store() {
        return TranscriptUsagePricingStore::create(io.executor(), logger,
                                                   {web.url(modelPath), web.url(perTokenPath), {web.certificate()},
                                                    folder.path() / "caches" / "model-rates.json", [this] { return nowMs.load(); }});
    }
};

TEST_F(PricingTest, FreshThenCachedThenStaleRefreshAndUnavailable) {
    catalogueDown();
    auto down = store();
    auto none = io.run(down->rateSnapshot());
    EXPECT_EQ(none.status, TranscriptPricingStatus::unavailable);
    EXPECT_TRUE(none.rates.empty());
    EXPECT_EQ(none.fetchedAtMs, 0);

    serveCatalogues();
    auto fresh = io.run(down->rateSnapshot());  // the next call tries again
    EXPECT_EQ(fresh.status, TranscriptPricingStatus::fresh);
    EXPECT_EQ(fresh.fetchedAtMs, nowMs.load());
    EXPECT_DOUBLE_EQ(fresh.rates.at("claude-sonnet-4").inputCostPerToken, 3e-6);  // the model catalogue wins
    EXPECT_EQ(fresh.rates.size(), 2u);

    // A new store reads the table from disk and serves it as cached while the catalogues are down.
    catalogueDown();
    const int fetches = web.requests(modelPath);
    down->waitForWrites();  // the answer does not wait for the cache file
    auto restarted = store();
    nowMs += 23 * 3600 * 1000;
    auto cached = io.run(restarted->rateSnapshot());
    EXPECT_EQ(cached.status, TranscriptPricingStatus::cached);
    EXPECT_EQ(cached.rates, fresh.rates);
    EXPECT_FALSE(io.run(restarted->refreshing()));
    EXPECT_EQ(web.requests(modelPath), fetches);

    nowMs += 3600 * 1000;  // 24 hours: stale, one background refresh, the old table still served
    EXPECT_EQ(io.run(restarted->rateSnapshot()).status, TranscriptPricingStatus::cached);
    EXPECT_EQ(io.run(restarted->rateSnapshot()).rates, fresh.rates);
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         io.run(restarted->refreshing()) && std::chrono::steady_clock::now() < deadline;) {
    }
    EXPECT_EQ(web.requests(modelPath), fetches + 1);
}

TEST_F(PricingTest, AFailedCacheWriteIsLogged) {
    serveCatalogues();
    std::filesystem::create_directories(folder.path() / "caches");
    std::ofstream(folder.path() / "caches" / "model-rates.json.blocker") << "x";
    auto blocked = TranscriptUsagePricingStore::create(io.executor(), logger,
                                                       {web.url(modelPath), web.url(perTokenPath), {web.certificate()},
                                                        folder.path() / "caches" / "model-rates.json.blocker" / "model-rates.json",
                                                        [this] { return nowMs.load(); }});
    EXPECT_EQ(io.run(blocked->rateSnapshot()).status, TranscriptPricingStatus::fresh);
    blocked->waitForWrites();
    EXPECT_EQ(systemLog->lines("agent-transcript-usage"), std::vector<std::string>{"[agent-transcript-usage] pricing cache write failed"});
}

class UsageServiceTest : public PricingTest {
protected:
    std::atomic<std::uint64_t> monotonicNs{1'000'000'000'000};
    std::shared_ptr<AgentTranscriptUsageService> service;

    void SetUp() override {
        serveCatalogues();
        service = AgentTranscriptUsageService::create(io.executor(), logger, store(), oneTranscript(),
                                                      {[this] { return monotonicNs.load(); }, [this] { return nowMs.load(); }});
    }

    static v1::agent::TranscriptUsageRequest request(std::string since, std::string until, bool activity = false) {
        v1::agent::TranscriptUsageRequest r;
        r.set_since_day(std::move(since));
        r.set_until_day(std::move(until));
        r.set_time_zone("America/New_York");
        r.set_include_activity(activity);
        return r;
    }
    std::size_t scans() const {
        const auto lines = systemLog->lines("agent-transcript-usage");
        return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
            return line.starts_with("[agent-transcript-usage] historical usage scan completed");
        }));
    }
};

TEST_F(UsageServiceTest, ValidatesScansAndAnswersFromTheCache) {
    try {
        io.run(service->report(request("2024-03-11", "2024-03-10")));
        ADD_FAILURE() << "no error";
    } catch (const bus::BusError& error) {
        EXPECT_EQ(error.code(), bus::BusErrorCode::invalidArgument);
        EXPECT_EQ(error.detail(), "since_day must not be after until_day");
    }

    const auto first = io.run(service->report(request("2024-03-09", "2024-03-11")));
    ASSERT_EQ(first.token_usage_size(), 1);
    EXPECT_EQ(first.token_usage(0).day(), "2024-03-10");
    EXPECT_EQ(first.pricing().status(), v1::agent::TRANSCRIPT_USAGE_PRICING_STATUS_FRESH);
    EXPECT_EQ(first.token_usage(0).cost_status(), v1::agent::TRANSCRIPT_USAGE_COST_STATUS_MODEL_PRICED);
    EXPECT_EQ(scans(), 1u);
    const auto lines = systemLog->lines("agent-transcript-usage");
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find(R"("sinceDay":"2024-03-09","untilDay":"2024-03-11","timeZone":"America\/New_York","tokenBuckets":1)"),
              std::string::npos) << lines.back();
    EXPECT_NE(lines.back().find(R"("tokenCoverage":"complete","toolCoverage":"notRequested")"), std::string::npos);

    monotonicNs += 59'000'000'000;
    nowMs += 59'000;
    io.run(service->report(request("2024-03-09", "2024-03-11")));
    EXPECT_EQ(scans(), 1u);
    io.run(service->report(request("2024-03-09", "2024-03-11", true)));
    EXPECT_EQ(scans(), 2u);
    // A suspend: the monotonic clock stood still, the wall clock ran on past the minute.
    nowMs += 2'000;
    io.run(service->report(request("2024-03-09", "2024-03-11")));
    EXPECT_EQ(scans(), 3u);
    monotonicNs += 61'000'000'000;
    io.run(service->report(request("2024-03-09", "2024-03-11")));
    EXPECT_EQ(scans(), 4u);
}

TEST_F(UsageServiceTest, EightReportsAreKeptAndTheOldestGoesFirst) {
    for (int day = 1; day <= 9; ++day) {
        io.run(service->report(request("2024-03-0" + std::to_string(day), "2024-03-10")));
        monotonicNs += 1'000'000;
    }
    EXPECT_EQ(scans(), 9u);
    io.run(service->report(request("2024-03-09", "2024-03-10")));  // still cached
    EXPECT_EQ(scans(), 9u);
    io.run(service->report(request("2024-03-01", "2024-03-10")));  // evicted by the ninth
    EXPECT_EQ(scans(), 10u);
}

// The service is made while the host launches: the parse cache is loaded beside it, and the
// first scan waits for that load. The cache's file is a pipe here, so its load lasts until the
// test writes it.
TEST_F(PricingTest, LaunchDoesNotWaitForTheParseCacheAndTheFirstScanDoes) {
    serveCatalogues();
    const auto options = oneTranscript();
    const auto window = validateWindow("2024-03-09", "2024-03-11", "America/New_York", nowMs);
    TranscriptUsageScanner(options, logger).scan(window, TranscriptPricingTable{{{}, TranscriptPricingStatus::unavailable, 0}}, false);
    const auto cacheFile = options.cacheFolder / "transcripts.json";
    std::string bytes;
    std::getline(std::ifstream(cacheFile), bytes, '\0');
    ASSERT_FALSE(bytes.empty());
    std::filesystem::remove(cacheFile);
    ASSERT_EQ(::mkfifo(cacheFile.c_str(), 0600), 0);
    ::signal(SIGPIPE, SIG_IGN);  // an early reader may close the pipe before the test writes
    auto writeCache = [&] {
        const int pipe = ::open(cacheFile.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(pipe, 0);
        EXPECT_EQ(::write(pipe, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        ::close(pipe);
    };

    auto made = std::async(std::launch::async, [&] { return AgentTranscriptUsageService::create(io.executor(), logger, store(), options); });
    const bool launched = made.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    EXPECT_TRUE(launched) << "the service waited for its parse cache";
    if (!launched) writeCache();
    auto service = made.get();
    v1::agent::TranscriptUsageRequest request;
    request.set_since_day("2024-03-09");
    request.set_until_day("2024-03-11");
    request.set_time_zone("America/New_York");
    auto answer = std::async(std::launch::async, [&] { return io.run(service->report(request), std::chrono::seconds(20)); });
    if (launched) writeCache();
    const auto response = answer.get();
    ASSERT_EQ(response.sources_size(), 2);
    EXPECT_EQ(response.sources(0).cache_hit_files(), 1);
    EXPECT_EQ(response.sources(0).parsed_files(), 0);
    ASSERT_EQ(response.token_usage_size(), 1);
}

class PublisherTest : public ::testing::Test {
protected:
    std::shared_ptr<platform::CapturingSystemLog> systemLog = std::make_shared<platform::CapturingSystemLog>();
    host::RemoteLogger logger{systemLog};
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<v1::agent::UsageReport> published;
    std::vector<std::vector<std::string>> rateLimitRequests;
    std::atomic<bool> busUp{true}, transcriptFails{false};
    // Last, so that the loop's thread ends before anything it uses goes.
    testing::IoThread io;
    std::shared_ptr<AgentUsageReportPublisher> publisher;

    asio::awaitable<v1::agent::TranscriptUsageResponse> transcript(v1::agent::TranscriptUsageRequest) {
        if (transcriptFails) throw std::runtime_error("scan failed");
        v1::agent::TranscriptUsageResponse response;
        response.add_token_usage()->set_model("m");
        co_return response;
    }
    asio::awaitable<v1::agent::UsageResponse> rateLimits(v1::agent::UsageRequest request) {
        v1::agent::UsageResponse response;
        std::lock_guard guard(mutex);
        rateLimitRequests.emplace_back(request.agent_ids().begin(), request.agent_ids().end());
        for (const auto& id : request.agent_ids()) response.add_agents()->set_agent_id(id);
        co_return response;
    }
    asio::awaitable<bool> publish(std::string, std::string, std::string bytes) {
        std::lock_guard guard(mutex);
        if (!busUp) {
            published.emplace_back();  // an attempt, not delivered
            changed.notify_all();
            co_return false;
        }
        published.emplace_back().ParseFromString(bytes);
        changed.notify_all();
        co_return true;
    }

    void SetUp() override {
        AgentUsageReportPublisher::Dependencies dependencies{
            [this](v1::agent::TranscriptUsageRequest r) { return transcript(std::move(r)); },
            [this](v1::agent::UsageRequest r) { return rateLimits(std::move(r)); },
            [this](std::string u, std::string d, std::string b) { return publish(std::move(u), std::move(d), std::move(b)); }};
        // The report spacing is read off the timer clock, which a test holds and steps.
        const auto timerClockNs = [] {
            return static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(platform::TimerClock::now().time_since_epoch()).count());
        };
        publisher = AgentUsageReportPublisher::create(io.executor(), logger, dependencies,
                                                      {std::chrono::milliseconds(300), timerClockNs, {}});
    }
    bool waitForAttempts(std::size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(30), [&] { return published.size() >= count; });
    }
    // The publisher logs a report after the bus took it, so its line can trail the attempt.
    std::vector<std::string> waitForPublishedLines(std::size_t count) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            auto lines = systemLog->lines("agent-usage-report");
            std::erase_if(lines, [](const std::string& line) { return line.find("usage report published") == std::string::npos; });
            if (lines.size() >= count || std::chrono::steady_clock::now() > until) return lines;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
};

TEST_F(PublisherTest, NoticesAreDebouncedAndTheirAgentsCarriedIntoTheNextReport) {
    // The interval passes only when the test steps the held clock past it.
    platform::TimerClock::Hold hold;
    publisher->noteActivity("", "device", "codex");
    publisher->noteActivity("user", "device");
    ASSERT_TRUE(waitForAttempts(1));
    EXPECT_TRUE(rateLimitRequests.empty());  // a session start asks for no rate limits
    EXPECT_EQ(published[0].user_id(), "user");
    EXPECT_EQ(published[0].machine_id().size(), 16u);
    EXPECT_EQ(published[0].buckets_size(), 1);
    // Three notices within one interval: one report once it has passed, with both agents.
    publisher->noteActivity("user", "device", "codex");
    publisher->noteActivity("user", "device", "claude");
    publisher->noteActivity("user", "device", "codex");
    ASSERT_TRUE(hold.awaitWaits("usage report interval", 1));
    EXPECT_EQ(hold.waits().front().length, std::chrono::milliseconds(300));
    ASSERT_TRUE(hold.awaitAndExpire("usage report interval", 1));
    ASSERT_TRUE(waitForAttempts(2));
    const auto lines = waitForPublishedLines(2);
    ASSERT_EQ(lines.size(), 2u);
    std::lock_guard guard(mutex);
    EXPECT_EQ(published.size(), 2u);
    ASSERT_EQ(rateLimitRequests.size(), 1u);
    EXPECT_EQ(rateLimitRequests[0], (std::vector<std::string>{"claude", "codex"}));
    EXPECT_EQ(published[1].rate_limits_size(), 2);
    EXPECT_NE(lines.back().find(R"("agents":"claude,codex")"), std::string::npos) << lines.back();
}

TEST_F(PublisherTest, UndeliveredReportsAreRetriedAndStopEndsThem) {
    platform::TimerClock::Hold hold;
    busUp = false;
    publisher->noteActivity("user", "device", "codex");
    ASSERT_TRUE(waitForAttempts(1));
    // Retried once the interval has passed, not before.
    ASSERT_TRUE(hold.awaitWaits("usage report interval", 1));
    {
        std::lock_guard guard(mutex);
        EXPECT_EQ(published.size(), 1u);
    }
    ASSERT_TRUE(hold.awaitAndExpire("usage report interval", 1));
    ASSERT_TRUE(waitForAttempts(2));
    busUp = true;
    ASSERT_TRUE(hold.awaitAndExpire("usage report interval", 2));
    ASSERT_TRUE(waitForAttempts(3));
    {
        std::lock_guard guard(mutex);
        EXPECT_EQ(published[2].rate_limits_size(), 1);  // the agent names were kept
    }
    publisher->noteActivity("user", "device");
    publisher->stop();
    // A new user's first report goes out at once, without waiting for the old interval: the clock stands still.
    publisher->noteActivity("other", "device");
    ASSERT_TRUE(waitForAttempts(4));
    std::lock_guard guard(mutex);
    EXPECT_EQ(published.back().user_id(), "other");
}

TEST_F(PublisherTest, ATranscriptFailureWithoutRateLimitsPublishesNothing) {
    transcriptFails = true;
    publisher->noteActivity("user", "device", "claude");
    ASSERT_TRUE(waitForAttempts(1));
    {
        std::lock_guard guard(mutex);
        EXPECT_EQ(published[0].buckets_size(), 0);
        EXPECT_EQ(published[0].rate_limits_size(), 1);
    }
    publisher->stop();
    publisher->noteActivity("user", "device");
    // Without rate limits a failed transcript report is not published: wait for the logged failure.
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         systemLog->lines("agent-usage-report").size() < 3 && std::chrono::steady_clock::now() < deadline;) {
    }
    const auto lines = systemLog->lines("agent-usage-report");
    ASSERT_GE(lines.size(), 3u);
    EXPECT_TRUE(lines.back().starts_with("[agent-usage-report] transcript collection failed")) << lines.back();
    std::lock_guard guard(mutex);
    EXPECT_EQ(published.size(), 1u);
}

TEST(UsageReportHelpers, FingerprintAndYearToDate) {
    EXPECT_EQ(AgentUsageReportPublisher::hostFingerprint("host", "/home/a"),
              AgentUsageReportPublisher::hostFingerprint("host", "/home/a"));
    EXPECT_NE(AgentUsageReportPublisher::hostFingerprint("host", "/home/a"), AgentUsageReportPublisher::hostFingerprint("hos", "t/home/a"));
    // SHA-256("h\0/") begins with these eight bytes.
    const std::string expected = platform::hexLower(platform::sha256(std::string("h\0/", 3)).data(), 8);
    EXPECT_EQ(AgentUsageReportPublisher::hostFingerprint("h", "/"), expected);
    const auto window = AgentUsageReportPublisher::yearToDateWindow(1742036400000, "Pacific/Auckland");  // 2025-03-15T11:00Z
    EXPECT_EQ(window.since_day(), "2025-01-01");
    EXPECT_EQ(window.until_day(), "2025-03-16");
    EXPECT_TRUE(window.include_activity());
}

}  // namespace
}  // namespace tamzil::transcripts
