#include "TamzilProto/WireFormatCheck.hpp"

#include <google/protobuf/stubs/common.h>

#include <cstdint>
#include <limits>

namespace tamzil::proto {

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

enum WireType { varint = 0, fixed64 = 1, delimited = 2, startGroup = 3, endGroup = 4, fixed32 = 5 };

constexpr int maxVarintBytes = 10;
// A tag is a 32-bit varint: five bytes at most.
constexpr int maxTagBytes = 5;

class Walker {
public:
    explicit Walker(int maxDepth) : maxDepth_(maxDepth) {}

    std::optional<WireFault> run(const Descriptor& type, std::string_view bytes) {
        walkFields(&type, bytes, 1, 0);
        return fault_;
    }

private:
    bool fail(DecodeFailure failure, std::string detail) {
        fault_ = WireFault{failure, std::move(detail)};
        return false;
    }

    bool readVarint(std::string_view& in, std::uint64_t& value, std::string_view what) {
        value = 0;
        for (int i = 0; i < maxVarintBytes; ++i) {
            if (in.empty()) return fail(DecodeFailure::truncated, "input ends inside " + std::string(what));
            const auto byte = static_cast<std::uint8_t>(in.front());
            in.remove_prefix(1);
            value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
            if ((byte & 0x80) == 0) return true;
        }
        return fail(DecodeFailure::malformed, std::string(what) + " longer than ten bytes");
    }

    // libprotobuf keeps only the low 32 bits of a wider tag, which would read the
    // field as another one: every tag wider than 32 bits is refused.
    bool readTag(std::string_view& in, std::uint32_t& tag) {
        std::uint64_t value = 0;
        for (int i = 0; i < maxTagBytes; ++i) {
            if (in.empty()) return fail(DecodeFailure::truncated, "input ends inside a tag");
            const auto byte = static_cast<std::uint8_t>(in.front());
            in.remove_prefix(1);
            value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
            if ((byte & 0x80) != 0) continue;
            if (value > std::numeric_limits<std::uint32_t>::max()) break;
            tag = static_cast<std::uint32_t>(value);
            return true;
        }
        return fail(DecodeFailure::malformed, "tag wider than 32 bits");
    }

    bool skip(std::string_view& in, std::size_t count, std::uint32_t number) {
        if (in.size() < count)
            return fail(DecodeFailure::truncated, "input ends inside field " + std::to_string(number));
        in.remove_prefix(count);
        return true;
    }

    // Reads fields until the input ends or, inside a group, until its end tag.
    bool walkFields(const Descriptor* type, std::string_view& in, int depth, std::uint32_t openGroup) {
        if (depth > maxDepth_)
            return fail(DecodeFailure::tooDeep, "more than " + std::to_string(maxDepth_) + " levels");
        while (!in.empty()) {
            std::uint32_t tag = 0;
            if (!readTag(in, tag)) return false;
            const auto number = static_cast<std::uint32_t>(tag >> 3);
            const auto wireType = static_cast<int>(tag & 7);
            if (number == 0) return fail(DecodeFailure::malformed, "field number 0");
            const FieldDescriptor* field = type != nullptr ? type->FindFieldByNumber(static_cast<int>(number)) : nullptr;
            switch (wireType) {
            case varint: {
                std::uint64_t ignored = 0;
                if (!readVarint(in, ignored, "a varint")) return false;
                break;
            }
            case fixed64:
                if (!skip(in, 8, number)) return false;
                break;
            case fixed32:
                if (!skip(in, 4, number)) return false;
                break;
            case delimited:
                if (!walkDelimited(field, number, in, depth)) return false;
                break;
            case startGroup: {
                const Descriptor* groupType =
                    field != nullptr && field->type() == FieldDescriptor::TYPE_GROUP ? field->message_type() : nullptr;
                if (!walkFields(groupType, in, depth + 1, number)) return false;
                break;
            }
            case endGroup:
                if (number == openGroup) return true;
                return fail(DecodeFailure::malformed, "unexpected end of group " + std::to_string(number));
            default:
                return fail(DecodeFailure::malformed,
                            "wire type " + std::to_string(wireType) + " in field " + std::to_string(number));
            }
        }
        if (openGroup != 0)
            return fail(DecodeFailure::truncated, "input ends inside group " + std::to_string(openGroup));
        return true;
    }

    bool walkDelimited(const FieldDescriptor* field, std::uint32_t number, std::string_view& in, int depth) {
        std::uint64_t length = 0;
        if (!readVarint(in, length, "a length")) return false;
        if (length > in.size())
            return fail(DecodeFailure::truncated, "field " + std::to_string(number) + " runs past the end");
        std::string_view body = in.substr(0, length);
        in.remove_prefix(length);
        if (field == nullptr) return true;  // unknown fields are kept as bytes, never looked into
        if (field->type() == FieldDescriptor::TYPE_MESSAGE) return walkFields(field->message_type(), body, depth + 1, 0);
        if (field->type() == FieldDescriptor::TYPE_STRING && field->file()->syntax() == google::protobuf::FileDescriptor::SYNTAX_PROTO3 &&
            !google::protobuf::internal::IsStructurallyValidUTF8(body.data(), static_cast<int>(body.size())))
            return fail(DecodeFailure::invalidUtf8, "string field " + field->full_name());
        if (field->is_repeated() && field->is_packable()) return walkPacked(*field, body);
        return true;
    }

    bool walkPacked(const FieldDescriptor& field, std::string_view body) {
        std::size_t width = 0;
        switch (field.type()) {
        case FieldDescriptor::TYPE_FIXED64:
        case FieldDescriptor::TYPE_SFIXED64:
        case FieldDescriptor::TYPE_DOUBLE: width = 8; break;
        case FieldDescriptor::TYPE_FIXED32:
        case FieldDescriptor::TYPE_SFIXED32:
        case FieldDescriptor::TYPE_FLOAT: width = 4; break;
        default: break;
        }
        if (width != 0) {
            if (body.size() % width == 0) return true;
            return fail(DecodeFailure::truncated, "packed field " + field.full_name() + " ends inside a value");
        }
        while (!body.empty()) {
            std::uint64_t ignored = 0;
            if (!readVarint(body, ignored, "a packed varint")) return false;
        }
        return true;
    }

    const int maxDepth_;
    std::optional<WireFault> fault_;
};

}  // namespace

std::optional<WireFault> WireFormatCheck::firstFault(const Descriptor& type, std::string_view bytes, int maxDepth) {
    return Walker(maxDepth).run(type, bytes);
}

}  // namespace tamzil::proto
