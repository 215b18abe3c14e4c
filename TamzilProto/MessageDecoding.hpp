#pragma once

#include "TamzilProto/DecodeError.hpp"

#include <google/protobuf/message.h>

#include <string_view>

namespace tamzil::proto {

// The outermost message counts as the first level.
inline constexpr int maxNestingDepth = 100;

// The one way a payload becomes a message. On top of libprotobuf's defaults it
// refuses nesting deeper than maxNestingDepth, refuses a top-level end-group or
// zero tag, and on failure throws DecodeError naming the kind of fault; the
// target is then left as it was.
void decodeInto(google::protobuf::Message& message, std::string_view bytes);

// Merges the payload into what the message already holds.
void mergeInto(google::protobuf::Message& message, std::string_view bytes);

namespace detail {
void parseInto(google::protobuf::Message& fresh, std::string_view bytes);
}

template <class M>
M decode(std::string_view bytes) {
    M message;
    detail::parseInto(message, bytes);
    return message;
}

}  // namespace tamzil::proto
