#include "TamzilBus/BusClientType.hpp"
#include "TamzilBus/BusConnectionDiagnostics.hpp"
#include "TamzilBus/BusError.hpp"
#include "TamzilBus/BusHeader.hpp"
#include "TamzilBus/BusLogLevel.hpp"
#include "TamzilBus/BusMessage.hpp"

#include <gtest/gtest.h>

#include <set>

namespace {

using namespace tamzil::bus;

TEST(BusHeader, EighteenDistinctNamesThatAllPassTheNameCheck) {
    std::set<std::string_view> names(BusHeader::all.begin(), BusHeader::all.end());
    EXPECT_EQ(names.size(), 18u);
    EXPECT_EQ(BusHeader::all.front(), "X-From-Device");
    EXPECT_EQ(BusHeader::all.back(), "X-Turn-Id");
    for (const auto name : BusHeader::all) EXPECT_TRUE(BusHeader::isValidName(name)) << name;
    for (const auto bad : {"", "X Error", "X-Error:", "X-\r\nInjected", "X-\xc3\xa9"})
        EXPECT_FALSE(BusHeader::isValidName(bad)) << bad;
}

TEST(BusErrorCode, WireStringsMatchExactlyAndInOrder) {
    const std::vector<std::string_view> expected = {"NOT_FOUND", "PERMISSION", "INVALID_ARGUMENT", "CONFLICT",
                                                    "UNAVAILABLE", "TIMEOUT", "INTERNAL", "UNSUPPORTED",
                                                    "CANCELLED", "PAYLOAD_TOO_LARGE"};
    ASSERT_EQ(allBusErrorCodes.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(wireString(allBusErrorCodes[i]), expected[i]);
        EXPECT_EQ(busErrorCodeFromWire(expected[i]), allBusErrorCodes[i]);
    }
    EXPECT_EQ(busErrorCodeFromWire("INTERNAL"), BusErrorCode::internalError);
    for (const auto bad : {"internalError", "INTERNAL ", "Internal", "not_found", ""})
        EXPECT_EQ(busErrorCodeFromWire(bad), std::nullopt) << bad;
}

TEST(BusClientTypeAndLogLevel, RawNamesRoundTripCaseSensitively) {
    for (auto type : {BusClientType::user, BusClientType::host, BusClientType::sandbox, BusClientType::service,
                      BusClientType::browser})
        EXPECT_EQ(busClientTypeFromRawName(rawName(type)), type);
    EXPECT_EQ(busClientTypeFromRawName("browser"), BusClientType::browser);
    EXPECT_EQ(busClientTypeFromRawName("User"), std::nullopt);
    EXPECT_EQ(rawName(BusClientType::sandbox), "sandbox");

    for (auto level : {BusLogLevel::debug, BusLogLevel::info, BusLogLevel::warning, BusLogLevel::error})
        EXPECT_EQ(busLogLevelFromRawName(rawName(level)), level);
    EXPECT_EQ(rawName(BusLogLevel::warning), "warning");
    EXPECT_EQ(busLogLevelFromRawName("Warning"), std::nullopt);
}

struct ErrorTextCase {
    BusError error;
    std::string description;
    std::string userMessage;
};

TEST(BusError, DescriptionsAndUserMessages) {
    const std::string notFound = "We couldn't find what you were looking for.";
    const std::string permission = "You don't have permission to do that.";
    const std::string slow = "This is taking longer than expected. Please try again.";
    const std::string large = "That's too large to process.";
    const std::string unreachable = "Can't reach the server. Check your connection and try again.";
    const std::string generic = "Something went wrong. Please try again.";
    using C = BusErrorCode;
    const std::vector<ErrorTextCase> cases = {
        {BusError::invalidSubject("a..b"), "invalid subject: a..b", generic},
        {BusError::application("M", C::notFound), "NOT_FOUND: M", notFound},
        {BusError::application("M", C::permission), "PERMISSION: M", permission},
        {BusError::application("M", C::invalidArgument), "INVALID_ARGUMENT: M", generic},
        {BusError::application("M", C::conflict), "CONFLICT: M", generic},
        {BusError::application("M", C::unavailable), "UNAVAILABLE: M", unreachable},
        {BusError::application("M", C::timeout), "TIMEOUT: M", slow},
        {BusError::application("M", C::internalError), "INTERNAL: M", generic},
        {BusError::application("M", C::unsupported), "UNSUPPORTED: M", generic},
        {BusError::application("M", C::cancelled), "CANCELLED: M", generic},
        {BusError::application("M", C::payloadTooLarge), "PAYLOAD_TOO_LARGE: M", large},
        {BusError::transport("nats: Connection Closed", 16), "transport: nats: Connection Closed", unreachable},
        {BusError::notConnected(), "bus not connected", unreachable},
        {BusError::timeout(), "request timed out", slow},
        {BusError::noResponders(), "no responders for subject", unreachable},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.description(), c.description);
        EXPECT_STREQ(c.error.what(), c.description.c_str());
        EXPECT_EQ(c.error.userMessage(), c.userMessage) << c.description;
    }
}

BusMessage replyWithHeaders(BusHeaderMap headers) {
    BusMessage message;
    message.subject = "_INBOX.u.1";
    message.natsHeaders = std::move(headers);
    return message;
}

TEST(BusMessage, RemoteErrorReadsTheErrorHeaders) {
    struct Case {
        std::optional<BusHeaderMap> headers;
        std::optional<BusError> expected;
    };
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt},
        {BusHeaderMap{}, std::nullopt},
        {BusHeaderMap{{"X-Error-Code", {"NOT_FOUND"}}, {"X-Error", {""}}}, std::nullopt},
        {BusHeaderMap{{"X-Error-Code", {"NOT_FOUND"}}}, std::nullopt},
        {BusHeaderMap{{"X-Error", {"gone"}}}, BusError::application("gone", BusErrorCode::internalError)},
        {BusHeaderMap{{"X-Error", {"gone"}}, {"X-Error-Code", {"not_found"}}},
         BusError::application("gone", BusErrorCode::internalError)},
        {BusHeaderMap{{"X-Error", {"gone"}}, {"X-Error-Code", {"NOT_FOUND"}}},
         BusError::application("gone", BusErrorCode::notFound)},
        {BusHeaderMap{{"X-Error", {"first", "second"}}, {"X-Error-Code", {"CONFLICT", "TIMEOUT"}}},
         BusError::application("first", BusErrorCode::conflict)},
        {BusHeaderMap{{"x-error", {"lower-case name"}}}, std::nullopt},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        BusMessage message;
        message.natsHeaders = cases[i].headers;
        EXPECT_EQ(message.remoteError(), cases[i].expected) << "case " << i;
    }
}

TEST(BusMessage, HeaderTakesTheFirstValueOfAnExactName) {
    const auto message = replyWithHeaders({{"X-Request-Id", {"r1", "r2"}}, {"X-Empty", {}}});
    EXPECT_EQ(message.header("X-Request-Id"), "r1");
    EXPECT_EQ(message.header("x-request-id"), std::nullopt);
    EXPECT_EQ(message.header("X-Empty"), std::nullopt);
    EXPECT_EQ(message.header(""), std::nullopt);
    EXPECT_EQ(BusMessage{}.header("X-Request-Id"), std::nullopt);
}

TEST(BusConnectionState, TextFormAndEquality) {
    EXPECT_EQ(BusConnectionState::idle().text(), "idle");
    EXPECT_EQ(BusConnectionState::connecting().text(), "connecting");
    EXPECT_EQ(BusConnectionState::connected().text(), "connected");
    EXPECT_EQ(BusConnectionState::disconnected().text(), "disconnected");
    EXPECT_EQ(BusConnectionState::failed("You're signed out.").text(), "failed(\"You're signed out.\")");
    EXPECT_EQ(BusConnectionState::failed("say \"hi\"\\\n").text(), "failed(\"say \\\"hi\\\"\\\\\\n\")");

    EXPECT_EQ(BusConnectionState::failed("a"), BusConnectionState::failed("a"));
    EXPECT_NE(BusConnectionState::failed("a"), BusConnectionState::failed("b"));
    EXPECT_NE(BusConnectionState::failed(""), BusConnectionState::disconnected());

    BusConnectionDiagnostics diagnostics;
    EXPECT_EQ(diagnostics.state, BusConnectionState::idle());
    EXPECT_EQ(diagnostics.generation, 0);
    EXPECT_FALSE(diagnostics.stopped);
}

}  // namespace
