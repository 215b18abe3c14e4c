#include "TamzilProto/DecodeError.hpp"

namespace tamzil::proto {

std::string_view toString(DecodeFailure failure) {
    switch (failure) {
    case DecodeFailure::truncated: return "input cut short";
    case DecodeFailure::malformed: return "malformed input";
    case DecodeFailure::invalidUtf8: return "invalid UTF-8";
    case DecodeFailure::tooDeep: return "nesting too deep";
    }
    return "malformed input";
}

DecodeError::DecodeError(DecodeFailure failure, std::string typeName, std::string detail)
    : failure_(failure), typeName_(std::move(typeName)), detail_(std::move(detail)) {
    description_ = "cannot decode " + typeName_ + ": " + std::string(toString(failure_));
    if (!detail_.empty()) description_ += " (" + detail_ + ")";
}

}  // namespace tamzil::proto
