#pragma once

#include <google/protobuf/message.h>

namespace tamzil::proto {

// Equality of two wire-schema messages: every field equal, presence and the set
// oneof member included; floating-point values compared numerically (0.0 equals
// -0.0, a NaN equals nothing, itself included); enums by number; and the kept
// unknown fields the same bytes in the same order. Messages of different types
// are unequal.
bool messagesEqual(const google::protobuf::Message& a, const google::protobuf::Message& b);

}  // namespace tamzil::proto
