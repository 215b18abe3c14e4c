// The app-server line codec, the line framer and the bounded standard-error text.
#include "Tamzil_Host/Agents/AppServer/CodexLineCodec.hpp"
#include "Tamzil_Host/Agents/AppServer/LineFramer.hpp"
#include "Tamzil_Host/Agents/AppServer/StderrLines.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace tamzil::drivers {
namespace {

using nlohmann::json;

TEST(CodexLineCodecTest, MessagesAreCompactJsonLines) {
    EXPECT_EQ(CodexLineCodec::request(2, "account/rateLimits/read", json::object()),
              R"({"id":2,"jsonrpc":"2.0","method":"account/rateLimits/read","params":{}})" "\n");
    EXPECT_EQ(CodexLineCodec::notification("initialized", json::object()),
              R"({"jsonrpc":"2.0","method":"initialized","params":{}})" "\n");
}

TEST(CodexLineCodecTest, IdsAreIntegersNumbersOrWhollyDecimalText) {
    const std::vector<std::pair<json, std::optional<std::int64_t>>> cases = {
        {json(2), 2},       {json(-3), -3},        {json(2.9), 2},          {json("2"), 2},
        {json("+2"), 2},    {json("-2"), -2},      {json("2x"), std::nullopt}, {json(" 2"), std::nullopt},
        {json("+-2"), std::nullopt}, {json(""), std::nullopt}, {json(true), std::nullopt}, {json(1e300), std::nullopt},
        {json("99999999999999999999"), std::nullopt},
    };
    for (const auto& [id, expected] : cases) EXPECT_EQ(CodexLineCodec::integerValue(id), expected) << id.dump();
}

TEST(CodexLineCodecTest, OnlyObjectsWithAnIdAndAResultOrErrorAreResponses) {
    EXPECT_FALSE(CodexLineCodec::parseLine("Welcome back"));
    EXPECT_FALSE(CodexLineCodec::parseLine("[1]"));
    EXPECT_FALSE(CodexLineCodec::parseLine(""));
    EXPECT_FALSE(CodexLineCodec::response(json::parse(R"({"method":"x","params":{}})")));
    EXPECT_FALSE(CodexLineCodec::response(json::parse(R"({"id":4,"method":"x"})")));
    EXPECT_FALSE(CodexLineCodec::response(json::parse(R"({"id":null,"result":1})")));
    const auto crlf = CodexLineCodec::parseLine("{\"id\":1,\"result\":[]}\r");
    ASSERT_TRUE(crlf);
    const auto response = CodexLineCodec::response(*crlf);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->id, 1);
    EXPECT_EQ(response->result, json::array());
}

TEST(LineFramerTest, LinesAreCutAtLineFeedsAndOverlongLinesDropped) {
    LineFramer framer(8);
    framer.append("one\ntw");
    EXPECT_EQ(framer.nextLine(), "one");
    EXPECT_EQ(framer.nextLine(), std::nullopt);
    framer.append("o\r\n\nmuch too long");
    EXPECT_EQ(framer.nextLine(), "two\r");
    EXPECT_EQ(framer.nextLine(), "");
    EXPECT_EQ(framer.nextLine(), std::nullopt);
    framer.append(" still\nnext\n");
    EXPECT_EQ(framer.nextLine(), "next");
}

TEST(LineFramerTest, ManyLinesOfOneReadAreTakenWithoutMovingTheRestEachTime) {
    // Erasing each line from the front moved the rest of the read every time: 512 KiB of empty lines took many seconds,
    // and these 2 MiB would take minutes.
    LineFramer framer;
    framer.append(std::string(2 * 1024 * 1024, '\n') + "last");
    const auto began = std::chrono::steady_clock::now();
    std::size_t lines = 0;
    std::size_t withText = 0;
    while (const auto line = framer.nextLine()) {
        withText += line->empty() ? 0 : 1;
        ++lines;
    }
    // Only tells a hang from a pass: many times what this takes on a loaded two-core machine under the sanitizers.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30));
    EXPECT_EQ(lines, 2u * 1024u * 1024u);
    EXPECT_EQ(withText, 0u);
    framer.append(" line\n");
    EXPECT_EQ(framer.nextLine(), "last line");
}

TEST(StderrLinesTest, KeepsValidLinesWithinItsLimit) {
    StderrLines lines(16);
    lines.append("ok\n\xff bad\nfine");
    EXPECT_EQ(lines.text(), "ok\nfine");
    lines.append(" again\nthis one is too long\nlater\n");
    EXPECT_EQ(lines.text(), "ok\nfine again\n");
    EXPECT_EQ(StderrLines::firstCharacters("aéb", 2), "aé");
    EXPECT_EQ(StderrLines::firstCharacters("ab", 5), "ab");
}

}  // namespace
}  // namespace tamzil::drivers
