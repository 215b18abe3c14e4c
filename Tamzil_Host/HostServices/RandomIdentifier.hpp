#pragma once

#include <string>

namespace tamzil::host {

// A new random (version 4) UUID in its lower-case text form.
std::string randomUuidText();

}  // namespace tamzil::host
