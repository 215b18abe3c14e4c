#pragma once

#include "Platform/Approval/ApprovalPrompt.hpp"

#include <deque>
#include <mutex>
#include <vector>

namespace tamzil::platform {

// A prompt that answers from a script and remembers every question, for tests.
// Without a scripted answer left it denies.
class ScriptedApprovalPrompt final : public ApprovalPrompt {
public:
    void answerNext(bool allow) {
        std::lock_guard lock(mutex_);
        answers_.push_back(allow);
    }

    std::vector<ApprovalQuestion> questions() const {
        std::lock_guard lock(mutex_);
        return questions_;
    }

    boost::asio::awaitable<bool> ask(ApprovalQuestion question) override {
        bool answer = false;
        {
            std::lock_guard lock(mutex_);
            questions_.push_back(std::move(question));
            if (!answers_.empty()) {
                answer = answers_.front();
                answers_.pop_front();
            }
        }
        co_return answer;
    }

private:
    mutable std::mutex mutex_;
    std::deque<bool> answers_;
    std::vector<ApprovalQuestion> questions_;
};

}  // namespace tamzil::platform
