// Text put into a shell command line as one word, whatever it holds.
#pragma once

#include <string>
#include <string_view>

namespace tamzil::host {

// The text between single quotes, each quote inside it written '\'' (end the
// quoted text, an escaped quote, start it again): the shell expands nothing in it.
std::string shellSingleQuoted(std::string_view text);

}  // namespace tamzil::host
