#include "Platform/SystemLog/StandardOutputLine.hpp"

#include "Platform/Text/LogLineText.hpp"

#include <cstdio>
#include <mutex>
#include <string>

namespace tamzil::platform {

void StandardOutputLine::write(std::string_view line) {
    std::string shown = LogLineText::escaped(line);
    shown += '\n';
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    std::fwrite(shown.data(), 1, shown.size(), stdout);
    std::fflush(stdout);
}

}  // namespace tamzil::platform
