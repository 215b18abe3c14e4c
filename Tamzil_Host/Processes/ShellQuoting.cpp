// shellSingleQuoted: the one quoting of words in the host's shell command lines.
#include "Tamzil_Host/Processes/ShellQuoting.hpp"

namespace tamzil::host {

std::string shellSingleQuoted(std::string_view text) {
    std::string quoted = "'";
    for (const char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

}  // namespace tamzil::host
