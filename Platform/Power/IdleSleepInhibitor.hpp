#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tamzil::platform {

// Keeps the system from sleeping for lack of user activity while an
// inhibition is held. Callers serialise their calls.
class IdleSleepInhibitor {
public:
    struct Creation {
        int code = 0;        // 0 on success, else the failure's return code
        std::uint32_t id = 0;  // non-zero on success
    };

    virtual ~IdleSleepInhibitor() = default;
    virtual Creation create(std::string_view name) = 0;
    virtual void release(std::uint32_t id) = 0;
};

// Stands in where the system bus offers no logind: takes every inhibition,
// keeps only a record of it.
class RecordingIdleInhibitor final : public IdleSleepInhibitor {
public:
    Creation create(std::string_view name) override;
    void release(std::uint32_t id) override;

    // The next creation fails with this code (0 to succeed again).
    void failNextWith(int code) { nextFailure_ = code; }
    const std::vector<std::string>& created() const { return created_; }
    const std::vector<std::uint32_t>& released() const { return released_; }

private:
    std::uint32_t nextId_ = 1;
    int nextFailure_ = 0;
    std::vector<std::string> created_;
    std::vector<std::uint32_t> released_;
};

}  // namespace tamzil::platform
