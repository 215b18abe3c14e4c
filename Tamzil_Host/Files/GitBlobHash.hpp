// The git blob id the fs family reports and the mirror stores for file contents.
#pragma once

#include <string>
#include <string_view>

namespace tamzil::files {

// SHA-1 of "blob <size>\0" followed by the bytes, as 40 lower-case hex digits.
std::string gitBlobHash(std::string_view data);

}  // namespace tamzil::files
