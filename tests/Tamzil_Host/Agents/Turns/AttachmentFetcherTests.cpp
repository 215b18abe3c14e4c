// Attachment downloads from a loopback HTTPS server: limits, skipped descriptions, failures and their logs.
#include "Platform/SystemLog/CapturingSystemLog.hpp"
#include "Tamzil_Host/Agents/Turns/AttachmentFetcher.hpp"
#include "tests/Platform/LocalHttpsServer.hpp"
#include "tests/support/IoThread.hpp"

namespace tamzil::agents::turn_tests {

namespace {

class AttachmentFetcherTest : public ::testing::Test {
protected:
    tamzil::testing::LocalHttpsServer server;
    tamzil::testing::IoThread io;
    std::shared_ptr<platform::CapturingSystemLog> systemLog = std::make_shared<platform::CapturingSystemLog>();
    host::RemoteLogger logger{systemLog, "test"};
    AttachmentFetcher fetcher{platform::HttpsClient(io.executor(), {server.certificate()}), logger};

    std::vector<FetchedAttachment> fetchAll(nlohmann::json descriptions) {
        return io.run(fetcher.fetchAll(std::move(descriptions), "turn-1"), std::chrono::seconds(30));
    }
    std::vector<std::string> lines(const std::string& fragment) const {
        std::vector<std::string> found;
        for (const auto& line : systemLog->lines())
            if (line.find(fragment) != std::string::npos) found.push_back(line);
        return found;
    }
};

TEST_F(AttachmentFetcherTest, OnlyTheFirstEightAreDownloadedAndInvalidOnesSkipSilently) {
    server.answer("/img", {200, "png-bytes"});
    server.answer("/empty", {200, ""});
    nlohmann::json descriptions = nlohmann::json::array();
    descriptions.push_back({{"url", server.url("/img")}, {"mediaType", ""}});
    descriptions.push_back({{"url", ""}, {"mediaType", "image/png"}});
    descriptions.push_back({{"url", server.url("/empty")}, {"mediaType", "image/png"}});
    for (int i = 0; i < 7; ++i)
        descriptions.push_back({{"url", server.url("/img")}, {"mediaType", "image/png"}, {"filename", "p.png"}});
    const auto fetched = fetchAll(descriptions);
    ASSERT_EQ(fetched.size(), 6u);
    EXPECT_EQ(fetched[0].filename, "file");
    EXPECT_EQ(fetched[0].base64, "");
    EXPECT_EQ(fetched[0].imageURL, std::optional<std::string>(server.url("/empty")));
    EXPECT_EQ(fetched[1].filename, "p.png");
    EXPECT_EQ(fetched[1].mediaType, "image/png");
    EXPECT_EQ(fetched[1].base64, "cG5nLWJ5dGVz");
    EXPECT_EQ(server.requests("/img"), 5);
    EXPECT_EQ(lines("attachment fetch").size(), 0u);
    EXPECT_EQ(lines("fetched 6 attachment(s)").size(), 1u);
}

TEST_F(AttachmentFetcherTest, TenMebibytesAreKeptAndOneByteMoreIsSkipped) {
    server.answer("/exact", {200, std::string(AttachmentFetcher::maxBytes, 'a')});
    server.answer("/over", {200, std::string(AttachmentFetcher::maxBytes + 1, 'a')});
    nlohmann::json descriptions = nlohmann::json::array();
    descriptions.push_back({{"url", server.url("/over")}, {"mediaType", "image/png"}, {"filename", "big.png"}});
    descriptions.push_back({{"url", server.url("/exact")}, {"mediaType", "image/png"}});
    const auto fetched = fetchAll(descriptions);
    ASSERT_EQ(fetched.size(), 1u);
    EXPECT_EQ(fetched[0].base64.size(), (AttachmentFetcher::maxBytes + 2) / 3 * 4);
    const auto skipped = lines("attachment skipped: over 10MB");
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_NE(skipped[0].find("big.png"), std::string::npos);
}

TEST(AttachmentFetcherUrlTest, TheLoggedUrlLeavesOutTheQueryTheFragmentAndTheUserInfo) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"https://files.example/a.png?sig=1#f", "https://files.example/a.png"},
        {"https://user:pass@files.example/a.png", "https://files.example/a.png"},
        {"https://user:p@ss@files.example:8443", "https://files.example:8443"},
        {"https://token@files.example/a@b.png", "https://files.example/a@b.png"},
        {"https://files.example/docs/a@b.png", "https://files.example/docs/a@b.png"},
        {"https://user:pass@files.example?x=1", "https://files.example"},
        {"not a url", "not a url"},
    };
    for (const auto& [url, logged] : cases) EXPECT_EQ(AttachmentFetcher::loggedUrl(url), logged) << url;
}

TEST_F(AttachmentFetcherTest, FailuresAreLoggedWithTheUrlWithoutItsQuery) {
    server.answer("/missing", {404, "no"});
    struct Case {
        std::string url;
        std::string line;
    };
    const std::vector<Case> cases = {
        {server.url("/missing?token=secret"), "attachment fetch failed: HTTP 404"},
        {"file:///etc/hostname?token=secret", "attachment fetch failed: HTTP -1"},
        {"http://127.0.0.1:1/x?token=secret", "attachment fetch failed: HTTP -1"},
        {"https://127.0.0.1:1/x?token=secret", "attachment fetch error: "},
        {"https://user:secret@127.0.0.1:1/x", "attachment fetch error: "},
    };
    for (const auto& c : cases) {
        systemLog->clear();
        EXPECT_FALSE(io.run(fetcher.fetchData(c.url, "turn-1"))) << c.url;
        const auto logged = lines(c.line);
        ASSERT_EQ(logged.size(), 1u) << c.url;
        EXPECT_EQ(logged[0].find("secret"), std::string::npos) << logged[0];
        std::string logUrl;  // as the JSON metadata writes it
        for (const char ch : AttachmentFetcher::loggedUrl(c.url)) logUrl += ch == '/' ? std::string("\\/") : std::string(1, ch);
        EXPECT_NE(logged[0].find("\"url\":\"" + logUrl + "\""), std::string::npos) << logged[0];
    }
    systemLog->clear();
    EXPECT_FALSE(io.run(fetcher.fetchData("not a url", "turn-1")));
    EXPECT_TRUE(systemLog->lines().empty());
}

}  // namespace

}  // namespace tamzil::agents::turn_tests
