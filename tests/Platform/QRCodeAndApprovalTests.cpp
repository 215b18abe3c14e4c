#include "Platform/Approval/HeadlessApprovalPrompt.hpp"
#include "Platform/Approval/ScriptedApprovalPrompt.hpp"
#include "Platform/QRCode/QRCode.hpp"
#include "tests/support/IoThread.hpp"

#include <gtest/gtest.h>

namespace tamzil::platform {
namespace {

TEST(QRCodeTest, EncodesAtLevelMWithFinderPatternsAndScales) {
    const auto code = QRCode::encode("HELLO WORLD");
    ASSERT_TRUE(code);
    EXPECT_EQ(code->width(), 21);  // version 1 holds it at level M
    // The three finder patterns: dark outer ring corners, light separator ring.
    for (const auto& [x, y] : {std::pair{0, 0}, {20, 0}, {0, 20}, {6, 6}, {14, 0}, {3, 3}}) EXPECT_TRUE(code->isDark(x, y));
    EXPECT_FALSE(code->isDark(7, 7));
    EXPECT_FALSE(code->isDark(1, 1));

    const auto pixels = code->scaled(10);
    ASSERT_EQ(pixels.size(), 210u * 210u);
    EXPECT_EQ(pixels[0], 0);
    EXPECT_EQ(pixels[11 * 210 + 11], 255);  // module (1,1)

    // A pairing payload code of realistic length still fits.
    const auto large = QRCode::encode(std::string(400, 'A'));
    ASSERT_TRUE(large);
    EXPECT_GT(large->width(), 21);
    EXPECT_FALSE(QRCode::encode(std::string(10'000, 'x')));
}

TEST(ApprovalPromptTest, HeadlessDeniesAndSaysWhyScriptedAnswersInTurn) {
    testing::IoThread io;
    std::vector<std::string> lines;
    HeadlessApprovalPrompt headless([&](const std::string& line) { lines.push_back(line); });
    EXPECT_FALSE(io.run(headless.ask({"Allow “Work phone” to control this Mac?", "info", "Allow", "Deny"})));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("Work phone"), std::string::npos);

    ScriptedApprovalPrompt scripted;
    scripted.answerNext(true);
    EXPECT_TRUE(io.run(scripted.ask({"first", "", "Allow", "Deny"})));
    EXPECT_FALSE(io.run(scripted.ask({"second", "", "Allow", "Deny"})));
    ASSERT_EQ(scripted.questions().size(), 2u);
    EXPECT_EQ(scripted.questions()[1].message, "second");
}

}  // namespace
}  // namespace tamzil::platform
