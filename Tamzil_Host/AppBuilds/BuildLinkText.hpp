// Text put into the links of builds (install links, download URLs, notification links): percent-encoding.
#pragma once

#include <string>
#include <string_view>

namespace tamzil::host {

// Letters, digits and "-._~" stay, and so does each character of `alsoKept`; every other byte becomes %XX.
std::string percentEncodedForLink(std::string_view text, std::string_view alsoKept = {});

}  // namespace tamzil::host
