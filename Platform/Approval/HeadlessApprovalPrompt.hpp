#pragma once

#include "Platform/Approval/ApprovalPrompt.hpp"

#include <functional>
#include <string>

namespace tamzil::platform {

// The prompt of a host without a user interface: nobody can answer, so every
// question is denied, and the log says why.
class HeadlessApprovalPrompt final : public ApprovalPrompt {
public:
    explicit HeadlessApprovalPrompt(std::function<void(const std::string&)> log) : log_(std::move(log)) {}

    boost::asio::awaitable<bool> ask(ApprovalQuestion question) override;

private:
    std::function<void(const std::string&)> log_;
};

}  // namespace tamzil::platform
