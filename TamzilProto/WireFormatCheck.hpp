#pragma once

#include "TamzilProto/DecodeError.hpp"

#include <google/protobuf/descriptor.h>

#include <optional>
#include <string>
#include <string_view>

namespace tamzil::proto {

struct WireFault {
    DecodeFailure failure;
    std::string detail;
};

// libprotobuf only says that a decode failed, not why. This walks the same bytes
// the way the decoder reads them and names the first fault it meets, so that the
// failure can carry its kind.
class WireFormatCheck {
public:
    // `maxDepth` counts the outermost message as level 1.
    static std::optional<WireFault> firstFault(const google::protobuf::Descriptor& type, std::string_view bytes,
                                               int maxDepth);
};

}  // namespace tamzil::proto
