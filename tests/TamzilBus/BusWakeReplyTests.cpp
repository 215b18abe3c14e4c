#include "TamzilBus/BusRequestContext.hpp"
#include "TamzilBus/BusWakeReply.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using namespace tamzil::bus;

TEST(BusWakeReply, Decoding) {
    struct Case {
        std::string payload;
        std::optional<std::pair<bool, std::optional<std::string>>> expected;  // online, reason
    };
    const std::vector<Case> cases = {
        {R"({"accepted":true,"online":false,"reason":"asleep"})", std::pair{false, std::optional<std::string>("asleep")}},
        {R"({"accepted":false,"online":true})", std::pair{true, std::optional<std::string>()}},
        {R"({"accepted":true,"online":true,"reason":null,"extra":1})", std::pair{true, std::optional<std::string>()}},
        {R"({"online":true})", std::nullopt},
        {R"({"accepted":"yes","online":true})", std::nullopt},
        {R"([true,true])", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto reply = BusWakeReply::decode(c.payload);
        ASSERT_EQ(reply.has_value(), c.expected.has_value()) << c.payload;
        if (!reply) continue;
        EXPECT_EQ(reply->online, c.expected->first) << c.payload;
        EXPECT_EQ(reply->reason, c.expected->second) << c.payload;
    }
    EXPECT_EQ(nlohmann::json::parse(BusWakeReply::requestBody(20860, "fs.read")),
              (nlohmann::json{{"waitMs", 20860}, {"eventHint", "fs.read"}}));
}

TEST(BusRequestContext, SenderScopedKey) {
    BusRequestContext context;
    EXPECT_EQ(context.senderScopedKey("watch"), "");
    context.fromDevice = "";
    EXPECT_EQ(context.senderScopedKey("watch"), "");
    context.fromDevice = "D1.x";
    EXPECT_EQ(context.senderScopedKey("watch"), "watch.D1.x");
}

}  // namespace
