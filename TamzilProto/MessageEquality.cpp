#include "TamzilProto/MessageEquality.hpp"

#include <google/protobuf/unknown_field_set.h>

#include <vector>

namespace tamzil::proto {

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

bool singularEqual(const Message& a, const Message& b, const FieldDescriptor& field) {
    const Reflection& ra = *a.GetReflection();
    const Reflection& rb = *b.GetReflection();
    switch (field.cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32: return ra.GetInt32(a, &field) == rb.GetInt32(b, &field);
    case FieldDescriptor::CPPTYPE_INT64: return ra.GetInt64(a, &field) == rb.GetInt64(b, &field);
    case FieldDescriptor::CPPTYPE_UINT32: return ra.GetUInt32(a, &field) == rb.GetUInt32(b, &field);
    case FieldDescriptor::CPPTYPE_UINT64: return ra.GetUInt64(a, &field) == rb.GetUInt64(b, &field);
    case FieldDescriptor::CPPTYPE_DOUBLE: return ra.GetDouble(a, &field) == rb.GetDouble(b, &field);
    case FieldDescriptor::CPPTYPE_FLOAT: return ra.GetFloat(a, &field) == rb.GetFloat(b, &field);
    case FieldDescriptor::CPPTYPE_BOOL: return ra.GetBool(a, &field) == rb.GetBool(b, &field);
    case FieldDescriptor::CPPTYPE_ENUM: return ra.GetEnumValue(a, &field) == rb.GetEnumValue(b, &field);
    case FieldDescriptor::CPPTYPE_STRING: {
        std::string scratchA, scratchB;
        return ra.GetStringReference(a, &field, &scratchA) == rb.GetStringReference(b, &field, &scratchB);
    }
    case FieldDescriptor::CPPTYPE_MESSAGE: return messagesEqual(ra.GetMessage(a, &field), rb.GetMessage(b, &field));
    }
    return false;
}

bool elementEqual(const Message& a, const Message& b, const FieldDescriptor& field, int i) {
    const Reflection& ra = *a.GetReflection();
    const Reflection& rb = *b.GetReflection();
    switch (field.cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32: return ra.GetRepeatedInt32(a, &field, i) == rb.GetRepeatedInt32(b, &field, i);
    case FieldDescriptor::CPPTYPE_INT64: return ra.GetRepeatedInt64(a, &field, i) == rb.GetRepeatedInt64(b, &field, i);
    case FieldDescriptor::CPPTYPE_UINT32:
        return ra.GetRepeatedUInt32(a, &field, i) == rb.GetRepeatedUInt32(b, &field, i);
    case FieldDescriptor::CPPTYPE_UINT64:
        return ra.GetRepeatedUInt64(a, &field, i) == rb.GetRepeatedUInt64(b, &field, i);
    case FieldDescriptor::CPPTYPE_DOUBLE:
        return ra.GetRepeatedDouble(a, &field, i) == rb.GetRepeatedDouble(b, &field, i);
    case FieldDescriptor::CPPTYPE_FLOAT: return ra.GetRepeatedFloat(a, &field, i) == rb.GetRepeatedFloat(b, &field, i);
    case FieldDescriptor::CPPTYPE_BOOL: return ra.GetRepeatedBool(a, &field, i) == rb.GetRepeatedBool(b, &field, i);
    case FieldDescriptor::CPPTYPE_ENUM:
        return ra.GetRepeatedEnumValue(a, &field, i) == rb.GetRepeatedEnumValue(b, &field, i);
    case FieldDescriptor::CPPTYPE_STRING: {
        std::string scratchA, scratchB;
        return ra.GetRepeatedStringReference(a, &field, i, &scratchA) ==
               rb.GetRepeatedStringReference(b, &field, i, &scratchB);
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
        return messagesEqual(ra.GetRepeatedMessage(a, &field, i), rb.GetRepeatedMessage(b, &field, i));
    }
    return false;
}

// A map has no order: every entry of one must meet an equal entry of the other.
bool mapsEqual(const Message& a, const Message& b, const FieldDescriptor& field) {
    const Reflection& ra = *a.GetReflection();
    const Reflection& rb = *b.GetReflection();
    const int size = ra.FieldSize(a, &field);
    std::vector<bool> matched(static_cast<std::size_t>(size), false);
    for (int i = 0; i < size; ++i) {
        const Message& entry = ra.GetRepeatedMessage(a, &field, i);
        bool found = false;
        for (int j = 0; j < size && !found; ++j) {
            if (matched[static_cast<std::size_t>(j)]) continue;
            if (messagesEqual(entry, rb.GetRepeatedMessage(b, &field, j))) found = matched[static_cast<std::size_t>(j)] = true;
        }
        if (!found) return false;
    }
    return true;
}

bool fieldEqual(const Message& a, const Message& b, const FieldDescriptor& field) {
    const Reflection& ra = *a.GetReflection();
    const Reflection& rb = *b.GetReflection();
    if (field.is_repeated()) {
        const int size = ra.FieldSize(a, &field);
        if (size != rb.FieldSize(b, &field)) return false;
        if (field.is_map()) return mapsEqual(a, b, field);
        for (int i = 0; i < size; ++i)
            if (!elementEqual(a, b, field, i)) return false;
        return true;
    }
    if (field.has_presence()) {
        const bool hasA = ra.HasField(a, &field);
        if (hasA != rb.HasField(b, &field)) return false;
        if (!hasA) return true;
    }
    return singularEqual(a, b, field);
}

bool unknownFieldsEqual(const Message& a, const Message& b) {
    const auto& unknownA = a.GetReflection()->GetUnknownFields(a);
    const auto& unknownB = b.GetReflection()->GetUnknownFields(b);
    if (unknownA.empty() && unknownB.empty()) return true;
    std::string bytesA, bytesB;
    unknownA.SerializeToString(&bytesA);
    unknownB.SerializeToString(&bytesB);
    return bytesA == bytesB;
}

}  // namespace

bool messagesEqual(const Message& a, const Message& b) {
    const auto* type = a.GetDescriptor();
    if (type != b.GetDescriptor()) return false;
    for (int i = 0; i < type->field_count(); ++i)
        if (!fieldEqual(a, b, *type->field(i))) return false;
    return unknownFieldsEqual(a, b);
}

}  // namespace tamzil::proto
