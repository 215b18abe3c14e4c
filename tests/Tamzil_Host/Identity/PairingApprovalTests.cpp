// The approval question: what a phone's label may put on screen, and a prompt nobody answers.
#include "Tamzil_Host/Identity/PairingApprovalCoordinator.hpp"
#include "tests/Tamzil_Host/Identity/IdentityTestSupport.hpp"
#include "tests/support/IoThread.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace tamzil::identity {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A person who never answers: the question stays open until it is cancelled.
class SilentPrompt final : public platform::ApprovalPrompt {
public:
    asio::awaitable<bool> ask(platform::ApprovalQuestion) override {
        asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
        boost::system::error_code ignored;
        co_await forever.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        co_return true;
    }
};

TEST(PairingApprovalTest, LabelAndDeviceIdAreShownWithoutControlsAndCutShort) {
    const std::string label = "\x1b[31mWork\nPhone\x7f" + std::string(100, 'x');
    const auto question = PairingApprovalCoordinator::question(label, "dev\r\n-1");
    EXPECT_EQ(question.message, "Allow \u201c[31mWorkPhone" + std::string(51, 'x') + "\u2026\u201d to control this Mac?");
    EXPECT_NE(question.informativeText.find("Device ID: dev-1"), std::string::npos);
    EXPECT_EQ(PairingApprovalCoordinator::displayable("caf\xc3\xa9 \xff", 10), "caf\xc3\xa9 \uFFFD");
}

// A label cannot turn the question round or hide a character: format and direction characters
// show as their escapes, the rest of the question as it was.
TEST(PairingApprovalTest, FormatAndDirectionCharactersInALabelAreShownEscaped) {
    const struct {
        const char* label;
        const char* shown;
    } cases[] = {
        {"Work\u202E?caM siht lortnoc ot", "Work\\u202E?caM siht lortnoc ot"},
        {"Ph\u200Bone", "Ph\\u200Bone"},
        {"\uFEFFPhone\u00AD", "\\uFEFFPhone\\u00AD"},
        {"\u2066Phone\u2069", "\\u2066Phone\\u2069"},
        {"Phone\U000E0001", "Phone\\uE0001"},
        {"Caf\u00E9 \u05E9\u05DC\u05D5\u05DD", "Caf\u00E9 \u05E9\u05DC\u05D5\u05DD"},
    };
    for (const auto& c : cases) {
        const auto question = PairingApprovalCoordinator::question(c.label, "phone-1");
        EXPECT_EQ(question.message, std::string("Allow \u201c") + c.shown + "\u201d to control this Mac?") << c.shown;
    }
    // An escape is never cut in two: it is left out whole with the rest.
    EXPECT_EQ(PairingApprovalCoordinator::displayable("abcd\u202E", 8), "abcd\u2026");
    EXPECT_EQ(PairingApprovalCoordinator::displayable("Device\u202E", 12), "Device\\u202E");
}

TEST(PairingApprovalTest, AnUnansweredPromptIsDeniedAfterItsTimeLimit) {
    tamzil::testing::CapturedIdentityLog log;
    PairingApprovalCoordinator approval(std::make_shared<SilentPrompt>(), log.log(), 50ms);
    tamzil::testing::IoThread io;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(io.run(approval.requestApproval("Phone", "phone-1")));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 50ms);
    EXPECT_TRUE(log.hasLine("pairing prompt for phone-1: denied (no answer)"));
}

}  // namespace
}  // namespace tamzil::identity
