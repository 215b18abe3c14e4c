#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>

namespace tamzil::platform {

// A question put to the person at this computer, with a default button that
// allows and a second that refuses.
struct ApprovalQuestion {
    std::string message;
    std::string informativeText;
    std::string allowButton;
    std::string denyButton;
};

// Asks the person at this computer. The application shell implements it as a
// modal dialog; until then the headless prompt answers.
class ApprovalPrompt {
public:
    virtual ~ApprovalPrompt() = default;
    // True only when the person pressed the allow button; waits without a time limit.
    virtual boost::asio::awaitable<bool> ask(ApprovalQuestion question) = 0;
};

}  // namespace tamzil::platform
