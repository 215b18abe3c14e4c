#include "TamzilProto/MessageDecoding.hpp"

#include "TamzilProto/ProtobufLog.hpp"
#include "TamzilProto/WireFormatCheck.hpp"

#include <google/protobuf/io/coded_stream.h>

#include <climits>
#include <cstdint>
#include <memory>

namespace tamzil::proto {

namespace {

DecodeError explainFailure(const google::protobuf::Message& message, std::string_view bytes,
                           const std::string& libraryText) {
    const auto& type = *message.GetDescriptor();
    if (auto fault = WireFormatCheck::firstFault(type, bytes, maxNestingDepth))
        return DecodeError(fault->failure, type.full_name(), std::move(fault->detail));
    // Not expected: the walk reads the bytes as libprotobuf does.
    return DecodeError(DecodeFailure::malformed, type.full_name(), libraryText);
}

// A tag wider than 32 bits needs four bytes with the high bit set followed by a
// fifth above 0x0F. Payloads without that pattern anywhere cannot hold one, so
// only the rest pay for a walk.
bool mayHoldWideTag(std::string_view bytes) {
    int continuationRun = 0;
    for (const char character : bytes) {
        const auto byte = static_cast<std::uint8_t>(character);
        if (continuationRun >= 4 && byte > 0x0F) return true;
        continuationRun = (byte & 0x80) != 0 ? continuationRun + 1 : 0;
    }
    return false;
}

// Reads the payload into `target` on top of what it holds; throws on failure,
// after which `target` may hold a partial result.
void mergeUnchecked(google::protobuf::Message& target, std::string_view bytes) {
    ProtobufLog::install();
    if (bytes.size() > static_cast<std::size_t>(INT_MAX))
        throw DecodeError(DecodeFailure::malformed, target.GetDescriptor()->full_name(), "payload over 2 GiB");

    ProtobufLog::Capture capture;
    google::protobuf::io::CodedInputStream input(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                                 static_cast<int>(bytes.size()));
    // libprotobuf counts only the messages inside the outermost one.
    input.SetRecursionLimit(maxNestingDepth - 1);
    // A top-level end-group or zero tag stops libprotobuf early without an error;
    // only input consumed to its end is a whole message.
    if (!target.MergePartialFromCodedStream(&input) || !input.ConsumedEntireMessage())
        throw explainFailure(target, bytes, capture.text());
    // libprotobuf reads a wider tag as its low 32 bits without complaint.
    if (!mayHoldWideTag(bytes)) return;
    const auto& type = *target.GetDescriptor();
    if (auto fault = WireFormatCheck::firstFault(type, bytes, maxNestingDepth))
        throw DecodeError(fault->failure, type.full_name(), std::move(fault->detail));
}

}  // namespace

void detail::parseInto(google::protobuf::Message& fresh, std::string_view bytes) { mergeUnchecked(fresh, bytes); }

void decodeInto(google::protobuf::Message& message, std::string_view bytes) {
    std::unique_ptr<google::protobuf::Message> fresh(message.New());
    mergeUnchecked(*fresh, bytes);
    message.GetReflection()->Swap(&message, fresh.get());
}

void mergeInto(google::protobuf::Message& message, std::string_view bytes) {
    std::unique_ptr<google::protobuf::Message> merged(message.New());
    merged->CopyFrom(message);
    mergeUnchecked(*merged, bytes);
    message.GetReflection()->Swap(&message, merged.get());
}

}  // namespace tamzil::proto
