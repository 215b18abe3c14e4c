// The simulator's diagnostic lines: plain "[Simulator] …" lines on standard output, or a test's sink.
#pragma once

#include <functional>
#include <string>

namespace tamzil::host {

// Receives one whole line (without its line feed); may be called from any thread.
using SimulatorOutput = std::function<void(const std::string& line)>;

// Writes each line to standard output and flushes it.
SimulatorOutput standardSimulatorOutput();

// The decimal form the lines print: at least one digit after the point (12.0, 0.5, 0.35).
std::string simulatorDecimal(double value);

}  // namespace tamzil::host
