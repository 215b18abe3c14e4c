#include "TamzilBus/SignedRequest.hpp"

#include <gtest/gtest.h>

namespace {

namespace R = tamzil::bus::SignedRequest;

// Base64 of SHA-256 of the empty input and of "hello".
constexpr const char* emptyDigest = "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=";
constexpr const char* helloDigest = "LPJNul+wow4m6DsqxbninhsWHlwfp0JecwQzYpOLmCQ=";

TEST(SignedRequest, RequestStatementV1) {
    struct Case {
        std::string user, host, caller, method, payload;
        std::int64_t timestamp;
        std::string nonce, expected;
    };
    const std::vector<Case> cases = {
        {"u1", "h1", "p1", "fs.read", "hello", 1700000000, "n1",
         std::string("tamzil-req-v1|u1|h1|p1|fs.read|") + helloDigest + "|1700000000|n1"},
        {"u", "h", "p", "fs.read", "", 0, "n", std::string("tamzil-req-v1|u|h|p|fs.read|") + emptyDigest + "|0|n"},
        {"", "", "", "", "", -42, "", std::string("tamzil-req-v1|||||") + emptyDigest + "|-42|"},
        {"a|b", "h", "p", "m", "hello", 7, "n|n", std::string("tamzil-req-v1|a|b|h|p|m|") + helloDigest + "|7|n|n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(R::canonicalRequestV1(c.user, c.host, c.caller, c.method, c.payload, c.timestamp, c.nonce),
                  c.expected);
    EXPECT_EQ(std::string_view(emptyDigest).size(), 44u);
}

TEST(SignedRequest, AgentStartStatementV2TrimsThePrompt) {
    const std::string expected = std::string("tamzil-agent-v2|u|h|p|") + helloDigest + "|12|n";
    EXPECT_EQ(R::canonicalAgentStartV2("u", "h", "p", "hello", 12, "n"), expected);
    EXPECT_EQ(R::canonicalAgentStartV2("u", "h", "p", "  \thello\n", 12, "n"), expected);
    EXPECT_EQ(R::canonicalAgentStartV2("u", "h", "p", "\u2003hello\u2029", 12, "n"), expected);
    EXPECT_NE(R::canonicalAgentStartV2("u", "h", "p", "hel lo", 12, "n"), expected);
    EXPECT_EQ(R::canonicalAgentStartV2("u", "h", "p", " \n ", 12, "n"),
              std::string("tamzil-agent-v2|u|h|p|") + emptyDigest + "|12|n");
}

TEST(SignedRequest, TimestampIsTheCanonicalDecimalOfTheInteger) {
    const std::string statement = R::canonicalRequestV1("u", "h", "p", "fs.read", "", 5, "n");
    // A device that signed "+5" or "005" signs other bytes than the host rebuilds.
    EXPECT_EQ(statement.find("|+5|"), std::string::npos);
    EXPECT_EQ(statement.find("|005|"), std::string::npos);
    EXPECT_NE(statement.find("|5|n"), std::string::npos);
    EXPECT_NE(R::canonicalRequestV1("u", "h", "p", "m", "", INT64_MIN, "n").find("|-9223372036854775808|"),
              std::string::npos);
}

}  // namespace
