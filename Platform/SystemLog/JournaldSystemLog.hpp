#pragma once

#include "Platform/SystemLog/SystemLog.hpp"

namespace tamzil::platform {

// The systemd journal: the subsystem becomes SYSLOG_IDENTIFIER, the category
// TAMZIL_CATEGORY, and the type the syslog priority. Where no journal listens
// (a container, a plain terminal session) the line goes to standard error.
class JournaldSystemLog final : public SystemLog {
public:
    std::shared_ptr<SystemLogHandle> makeHandle(const std::string& subsystem, const std::string& category) override;

    static int priority(SystemLogType type);
};

}  // namespace tamzil::platform
