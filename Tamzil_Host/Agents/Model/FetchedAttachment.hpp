// One attachment of a turn, downloaded before the agent starts.
#pragma once

#include <optional>
#include <string>

namespace tamzil::agents {

// The value only; downloading lives with the turn's other inputs.
struct FetchedAttachment {
    std::string mediaType;
    std::string filename;  // "file" when the phone gave none
    std::string base64;    // standard alphabet, padded, no line breaks
    std::optional<std::string> imageURL;
};

}  // namespace tamzil::agents
