// PairingApprovalCoordinator: the question put to the person at the computer, with its time limit.
#include "Tamzil_Host/Identity/PairingApprovalCoordinator.hpp"

#include "Platform/Text/UnicodeText.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>

namespace tamzil::identity {

namespace asio = boost::asio;

namespace {

// A format or direction character as text ("\u202E"), so that it shows and turns nothing round.
std::string escapedCodePoint(int codePoint) {
    char escaped[16];
    std::snprintf(escaped, sizeof escaped, "\\u%04X", static_cast<unsigned>(codePoint));
    return escaped;
}

}  // namespace

std::string PairingApprovalCoordinator::displayable(std::string_view text, std::size_t maxCodePoints) {
    std::string shown;
    std::size_t codePoints = 0;
    bool cut = false;
    platform::UnicodeText::forEachCodePoint(text, [&](int codePoint, std::string_view bytes) {
        if (cut) return;
        const bool control = codePoint >= 0 && (codePoint < 0x20 || (codePoint >= 0x7F && codePoint < 0xA0));
        if (control) return;
        // The same characters the device id rule refuses.
        const bool invisible = codePoint >= 0 && platform::UnicodeText::isInvisibleFormatting(static_cast<char32_t>(codePoint));
        const std::string escape = invisible ? escapedCodePoint(codePoint) : std::string();
        if (codePoint < 0) bytes = "\uFFFD";
        if (invisible) bytes = escape;
        // An escape counts as the characters it shows, and is never cut in two.
        const std::size_t width = invisible ? escape.size() : 1;
        if (codePoints + width > maxCodePoints) {
            shown += "\u2026";
            cut = true;
            return;
        }
        shown += bytes;
        codePoints += width;
    });
    return shown;
}

platform::ApprovalQuestion PairingApprovalCoordinator::question(const std::string& label, const std::string& deviceId) {
    return {"Allow \u201c" + displayable(label, maxLabelLength) + "\u201d to control this Mac?",
            "This device is asking to run commands and read or edit files on this Mac through Tamzil. "
            "Only allow devices you recognize.\n\nDevice ID: " + displayable(deviceId, maxDeviceIdLength),
            "Allow", "Deny"};
}

// The awaitable operators cannot carry an exception: a failed prompt counts as a refusal.
asio::awaitable<bool> PairingApprovalCoordinator::askCaught(platform::ApprovalQuestion question) {
    bool allowed = false;
    try {
        allowed = co_await prompt_->ask(std::move(question));
    } catch (const std::exception& error) {
        log_.system("pairing-approval", IdentityLog::Type::error, std::string("pairing prompt failed: ") + error.what());
    }
    co_return allowed;
}

asio::awaitable<bool> PairingApprovalCoordinator::requestApproval(std::string label, std::string deviceId) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer deadline(co_await asio::this_coro::executor, answerTimeout_);
    boost::system::error_code ignored;
    auto answer = co_await (askCaught(question(label, deviceId)) ||
                            deadline.async_wait(asio::redirect_error(asio::use_awaitable, ignored)));
    const bool answered = answer.index() == 0;
    const bool allowed = answered && std::get<0>(answer);
    const std::string shownId = displayable(deviceId, maxDeviceIdLength);
    log_.system("pairing-approval", IdentityLog::Type::info,
                "pairing prompt for " + shownId + ": " + (allowed ? "allowed" : answered ? "denied" : "denied (no answer)"));
    co_return allowed;
}

}  // namespace tamzil::identity
