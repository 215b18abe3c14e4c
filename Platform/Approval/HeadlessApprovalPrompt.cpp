#include "Platform/Approval/HeadlessApprovalPrompt.hpp"

namespace tamzil::platform {

boost::asio::awaitable<bool> HeadlessApprovalPrompt::ask(ApprovalQuestion question) {
    if (log_) log_("no one can answer \"" + question.message + "\" without a user interface; denied");
    co_return false;
}

}  // namespace tamzil::platform
