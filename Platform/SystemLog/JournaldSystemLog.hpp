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

    // Process-wide: every line also goes to standard error, as the line alone.
    // The host switches it on when no journal reads its output (started from a
    // terminal or by another program rather than by systemd).
    static void echoToStandardError(bool on);
    // systemd connects a service's output to the journal and says so in JOURNAL_STREAM.
    static bool outputGoesToJournal();
};

}  // namespace tamzil::platform
