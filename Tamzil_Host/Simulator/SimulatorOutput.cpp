// SimulatorOutput: one mutex keeps lines from several threads whole.
#include "Tamzil_Host/Simulator/SimulatorOutput.hpp"

#include "Platform/SystemLog/StandardOutputLine.hpp"

#include <cstdio>
#include <locale>
#include <mutex>
#include <sstream>

namespace tamzil::host {

SimulatorOutput standardSimulatorOutput() {
    return [](const std::string& line) { platform::StandardOutputLine::write(line); };
}

std::string simulatorDecimal(double value) {
    std::ostringstream text;
    text.imbue(std::locale::classic());
    text.precision(15);
    text << value;
    std::string out = text.str();
    if (out.find_first_of(".en") == std::string::npos) out += ".0";
    return out;
}

}  // namespace tamzil::host
