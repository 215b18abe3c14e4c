// A child that stands in for long-running work: it never ends by itself, so no case depends on a
// time limit of its own outlasting the case.
#pragma once

namespace tamzil::testing {

// The program and its arguments: follows a file that never grows, until a signal ends it.
inline constexpr const char* untilKilledProgram = "/usr/bin/tail";
inline constexpr const char* untilKilledArguments[] = {"-f", "/dev/null"};
// The same as a shell command.
inline constexpr const char* untilKilledCommand = "exec tail -f /dev/null";

}  // namespace tamzil::testing
