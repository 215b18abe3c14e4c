// The approval prompt as a dialog of its own with Allow and Deny, leaving other windows usable.
#pragma once

#include "Platform/Approval/ApprovalPrompt.hpp"

#include <QObject>

namespace tamzil::app::ui {

class QtApprovalPrompt final : public platform::ApprovalPrompt {
public:
    // context: an object living on the Qt thread (the application).
    explicit QtApprovalPrompt(QObject* context) : context_(context) {}

    boost::asio::awaitable<bool> ask(platform::ApprovalQuestion question) override;

private:
    QObject* context_;
};

}  // namespace tamzil::app::ui
