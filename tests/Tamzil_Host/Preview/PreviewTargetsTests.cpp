// Preview targets and the header rules, as tables.
#include "Tamzil_Host/Preview/PreviewHeaderRules.hpp"
#include "Tamzil_Host/Preview/PreviewTargets.hpp"
#include "tests/support/TemporaryDirectory.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace tamzil::host {
namespace {

class PreviewTargetsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* home = std::getenv("HOME")) savedHome_ = home;
        ::setenv("HOME", home_.path().c_str(), 1);
        std::filesystem::create_directories(home_.path() / ".portless");
        std::ofstream(home_.path() / ".portless" / "routes.json") << R"([{"hostname": "routed.dev", "port": 4100}])";
    }
    void TearDown() override {
        if (savedHome_) ::setenv("HOME", savedHome_->c_str(), 1);
    }
    tamzil::testing::TemporaryDirectory home_;
    std::optional<std::string> savedHome_;
};

TEST_F(PreviewTargetsTest, ResolvesTargetsToOrigins) {
    struct Case {
        std::string target;
        std::optional<std::pair<std::string, std::string>> origins;
    };
    using Pair = std::pair<std::string, std::string>;
    const std::vector<Case> cases{
        {"3000", Pair{"http://127.0.0.1:3000", "ws://127.0.0.1:3000"}},
        {"  3000\t", Pair{"http://127.0.0.1:3000", "ws://127.0.0.1:3000"}},
        {"03000", Pair{"http://127.0.0.1:03000", "ws://127.0.0.1:03000"}},
        {"http://localhost:5173/some/path", Pair{"http://localhost:5173", "ws://localhost:5173"}},
        {"app:4000", Pair{"http://app.localhost:4000", "ws://app.localhost:4000"}},
        {"app", Pair{"https://app.localhost", "wss://app.localhost"}},
        {"localhost", Pair{"http://localhost", "ws://localhost"}},
        {"HTTPS://MyApp:8080/Path?q=1", Pair{"http://myapp.localhost:8080", "ws://myapp.localhost:8080"}},
        {"192.168.1.5:3000", Pair{"http://192.168.1.5:3000", "ws://192.168.1.5:3000"}},
        {"example.com", Pair{"http://example.com", "ws://example.com"}},
        {"routed.dev", Pair{"https://routed.dev", "wss://routed.dev"}},
        {"0", std::nullopt},
        {"65536", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {"my app", std::nullopt},
        {"host:abc", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"/", std::nullopt},
        {"http://", std::nullopt},
        {"http:///path", std::nullopt},
        {"\xC2\xB2", std::nullopt},  // a superscript two: numeric, not an ASCII digit
    };
    for (const auto& [target, expected] : cases) {
        const auto origins = resolvePreviewTarget(target);
        ASSERT_EQ(origins.has_value(), expected.has_value()) << target;
        if (!origins) continue;
        EXPECT_EQ(origins->http, expected->first) << target;
        EXPECT_EQ(origins->ws, expected->second) << target;
    }
}

TEST(PreviewHeaderRules, ForwardsRequestLinesUnderTheStrippedSet) {
    const std::vector<std::string> lines{"Accept: text/html",
                                         "host: phone.example",
                                         "X-Forwarded-For: 1.2.3.4",
                                         "Connection: keep-alive",
                                         "NoBlank:value",
                                         "Cookie: a=1",
                                         "cookie: b=2",
                                         "X-Multi: one",
                                         "x-multi: two",
                                         "Bad Name: x",
                                         "X-Value: line\r\nInjected: yes",
                                         "X-Trail:  spaced "};
    PreviewHeaderFields fields;
    PreviewHeaderRules::forwardHeaderLines(lines, PreviewHeaderRules::proxyStrippedHeaders(), fields);
    PreviewHeaderRules::applyForwardedHeaders(fields, lines);
    const std::vector<std::pair<std::string, std::string>> expected{
        {"Accept", "text/html"}, {"Cookie", "a=1; b=2"}, {"X-Multi", "one, two"}, {"X-Trail", " spaced "},
        {"X-Forwarded-Proto", "https"}, {"X-Forwarded-Host", "phone.example"}};
    EXPECT_EQ(fields.entries(), expected);
}

TEST(PreviewHeaderRules, StrippedSetsHoldTheirNames) {
    EXPECT_EQ(PreviewHeaderRules::proxyStrippedHeaders().size(), 17u);
    EXPECT_EQ(PreviewHeaderRules::webSocketStrippedHeaders().size(), 21u);
    EXPECT_TRUE(PreviewHeaderRules::webSocketStrippedHeaders().contains("sec-websocket-protocol"));
}

TEST(PreviewHeaderRules, ForwardedProtoReplacesAndNoHostLineAddsNoHost) {
    PreviewHeaderFields fields;
    fields.add("x-forwarded-proto", "http");
    PreviewHeaderRules::applyForwardedHeaders(fields, {"Accept: */*"});
    const std::vector<std::pair<std::string, std::string>> expected{{"x-forwarded-proto", "https"}};
    EXPECT_EQ(fields.entries(), expected);
}

TEST(PreviewHeaderRules, FindsHeaderValuesByTrimmedName) {
    const std::vector<std::string> lines{"Accept: a", "RANGE :  bytes=0-1 \t", "range: second"};
    EXPECT_EQ(PreviewHeaderRules::previewHeaderValue(lines, "Range"), "bytes=0-1");
    EXPECT_EQ(PreviewHeaderRules::previewHeaderValue(lines, "missing"), std::nullopt);
    EXPECT_EQ(PreviewHeaderRules::previewHeaderValue({"nocolon"}, "nocolon"), std::nullopt);
}

TEST(PreviewHeaderRules, RelaysResponseHeadersWithoutFramingOnes) {
    boost::beast::http::fields response;
    response.insert("Transfer-Encoding", "chunked");
    response.insert("CONTENT-LENGTH", "5");
    response.insert("content-encoding", "gzip");
    response.insert("Connection", "close");
    response.insert("Set-Cookie", "a=1; Path=/");
    response.insert("Cache-Control", "no-store");
    const std::vector<std::string> expected{"Set-Cookie: a=1; Path=/", "Cache-Control: no-store"};
    EXPECT_EQ(PreviewHeaderRules::responseHeaderLines(&response), expected);
    EXPECT_TRUE(PreviewHeaderRules::responseHeaderLines(nullptr).empty());
}

}  // namespace
}  // namespace tamzil::host
