#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace tamzil::proto {

// Why a payload did not decode.
enum class DecodeFailure {
    truncated,    // a tag, varint, length or fixed-size value runs past the end
    malformed,    // a tag or wire type that the format does not allow
    invalidUtf8,  // a string field whose bytes are not UTF-8
    tooDeep,      // messages nested more than 100 levels
};

std::string_view toString(DecodeFailure failure);

// A payload that is not a valid encoding of the message it was decoded as.
// what() names the message type and the kind of failure.
class DecodeError : public std::exception {
public:
    DecodeError(DecodeFailure failure, std::string typeName, std::string detail);

    DecodeFailure failure() const { return failure_; }
    const std::string& typeName() const { return typeName_; }
    // Where the fault was found, or what libprotobuf reported about it.
    const std::string& detail() const { return detail_; }

    const char* what() const noexcept override { return description_.c_str(); }

private:
    DecodeFailure failure_;
    std::string typeName_;
    std::string detail_;
    std::string description_;
};

}  // namespace tamzil::proto
