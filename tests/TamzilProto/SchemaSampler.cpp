#include "tests/TamzilProto/SchemaSampler.hpp"

#include "TamzilProto/MessageEquality.hpp"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <gtest/gtest.h>

#include <memory>

namespace tamzil::testing {

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

constexpr int maxDepth = 3;
const std::string sampleText = "n\xC3\xA4me \xE2\x82\xAC \xF0\x9F\x98\x80";  // ä, €, an emoji
const std::string sampleBytes("\x00\xFF\xFE\x80 raw", 8);

void collectMessages(const Descriptor& type, std::vector<const Descriptor*>& out) {
    if (type.map_key() != nullptr) return;  // a map's entry type
    out.push_back(&type);
    for (int i = 0; i < type.nested_type_count(); ++i) collectMessages(*type.nested_type(i), out);
}

int enumsIn(const Descriptor& type) {
    int count = type.enum_type_count();
    for (int i = 0; i < type.nested_type_count(); ++i) count += enumsIn(*type.nested_type(i));
    return count;
}

// A number the enum does not declare, so that every enum field also proves it is open.
int undeclaredNumber(const FieldDescriptor& field) {
    const auto* type = field.enum_type();
    return type->value(type->value_count() - 1)->number() + 3;
}

void setScalar(Message& message, const FieldDescriptor& field, bool presentZero) {
    const Reflection& r = *message.GetReflection();
    switch (field.cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32: r.SetInt32(&message, &field, presentZero ? 0 : -5); break;
    case FieldDescriptor::CPPTYPE_INT64: r.SetInt64(&message, &field, presentZero ? 0 : 1'700'000'000'123); break;
    case FieldDescriptor::CPPTYPE_UINT32: r.SetUInt32(&message, &field, presentZero ? 0 : 4'000'000'000u); break;
    case FieldDescriptor::CPPTYPE_UINT64:
        r.SetUInt64(&message, &field, presentZero ? 0 : 18'000'000'000'000'000'000ull);
        break;
    case FieldDescriptor::CPPTYPE_DOUBLE: r.SetDouble(&message, &field, presentZero ? 0.0 : -0.1); break;
    case FieldDescriptor::CPPTYPE_FLOAT: r.SetFloat(&message, &field, presentZero ? 0.0f : -0.1f); break;
    case FieldDescriptor::CPPTYPE_BOOL: r.SetBool(&message, &field, !presentZero); break;
    case FieldDescriptor::CPPTYPE_ENUM: r.SetEnumValue(&message, &field, presentZero ? 0 : undeclaredNumber(field)); break;
    case FieldDescriptor::CPPTYPE_STRING:
        r.SetString(&message, &field,
                    presentZero ? std::string() : field.type() == FieldDescriptor::TYPE_BYTES ? sampleBytes : sampleText);
        break;
    case FieldDescriptor::CPPTYPE_MESSAGE: break;
    }
}

void addScalar(Message& message, const FieldDescriptor& field, bool empty) {
    const Reflection& r = *message.GetReflection();
    switch (field.cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32: r.AddInt32(&message, &field, empty ? 0 : -1); break;
    case FieldDescriptor::CPPTYPE_INT64: r.AddInt64(&message, &field, empty ? 0 : -1); break;
    case FieldDescriptor::CPPTYPE_UINT32: r.AddUInt32(&message, &field, empty ? 0 : 443); break;
    case FieldDescriptor::CPPTYPE_UINT64: r.AddUInt64(&message, &field, empty ? 0 : 443); break;
    case FieldDescriptor::CPPTYPE_DOUBLE: r.AddDouble(&message, &field, empty ? 0.0 : 2.5); break;
    case FieldDescriptor::CPPTYPE_FLOAT: r.AddFloat(&message, &field, empty ? 0.0f : 2.5f); break;
    case FieldDescriptor::CPPTYPE_BOOL: r.AddBool(&message, &field, !empty); break;
    case FieldDescriptor::CPPTYPE_ENUM: r.AddEnumValue(&message, &field, empty ? 0 : undeclaredNumber(field)); break;
    case FieldDescriptor::CPPTYPE_STRING:
        r.AddString(&message, &field, empty ? std::string() : sampleText);
        break;
    case FieldDescriptor::CPPTYPE_MESSAGE: break;
    }
}

// Map entries come out in hash order unless serialization is made deterministic.
std::string encodeSorted(const Message& message) {
    std::string out;
    {
        google::protobuf::io::StringOutputStream stream(&out);
        google::protobuf::io::CodedOutputStream coded(&stream);
        coded.SetSerializationDeterministic(true);
        message.SerializeToCodedStream(&coded);
    }
    return out;
}

}  // namespace

void SchemaSampler::fillEveryField(Message& message, int oneofChoice) { fill(message, oneofChoice, 0); }

void SchemaSampler::fill(Message& message, int oneofChoice, int depth) {
    const Descriptor& type = *message.GetDescriptor();
    const Reflection& r = *message.GetReflection();
    for (int i = 0; i < type.field_count(); ++i) {
        const FieldDescriptor& field = *type.field(i);
        if (const auto* oneof = field.real_containing_oneof();
            oneof != nullptr && oneof->field(oneofChoice % oneof->field_count()) != &field)
            continue;

        if (field.is_map()) {
            for (const auto& [key, value] : {std::pair<std::string, std::string>{"key", sampleText}, {"empty", ""}}) {
                Message& entry = *r.AddMessage(&message, &field);
                entry.GetReflection()->SetString(&entry, entry.GetDescriptor()->map_key(), key);
                entry.GetReflection()->SetString(&entry, entry.GetDescriptor()->map_value(), value);
            }
        } else if (field.is_repeated() && field.cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
            Message& full = *r.AddMessage(&message, &field);
            if (depth < maxDepth) fill(full, oneofChoice, depth + 1);
            r.AddMessage(&message, &field);  // an empty element still takes its own record
        } else if (field.is_repeated()) {
            addScalar(message, field, false);
            addScalar(message, field, true);
        } else if (field.cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
            Message& nested = *r.MutableMessage(&message, &field);  // present even when left empty
            if (depth < maxDepth) fill(nested, oneofChoice, depth + 1);
        } else {
            // A present zero is what separates explicit presence from implicit.
            setScalar(message, field, field.has_presence() && field.real_containing_oneof() == nullptr);
        }
    }
}

std::vector<const Descriptor*> SchemaSampler::messagesOf(const FileDescriptor& file) {
    std::vector<const Descriptor*> out;
    for (int i = 0; i < file.message_type_count(); ++i) collectMessages(*file.message_type(i), out);
    return out;
}

int SchemaSampler::enumCountOf(const FileDescriptor& file) {
    int count = file.enum_type_count();
    for (int i = 0; i < file.message_type_count(); ++i) count += enumsIn(*file.message_type(i));
    return count;
}

void SchemaSampler::expectRoundTrip(const Message& message) {
    const std::string encoded = encodeSorted(message);
    std::unique_ptr<Message> decoded(message.New());
    ASSERT_NO_THROW(tamzil::proto::decodeInto(*decoded, encoded)) << message.GetTypeName();
    EXPECT_TRUE(tamzil::proto::messagesEqual(message, *decoded))
        << message.GetTypeName() << "\nsent:     " << message.ShortDebugString()
        << "\nreceived: " << decoded->ShortDebugString();
    EXPECT_EQ(encodeSorted(*decoded), encoded) << message.GetTypeName();
}

void SchemaSampler::expectEveryMessageRoundTrips(const FileDescriptor& file) {
    auto& factory = *google::protobuf::MessageFactory::generated_factory();
    const std::string unknownField = wireBytes({0xF8, 0x7F, 0x01});  // field 2047, varint 1
    for (const Descriptor* type : messagesOf(file)) {
        SCOPED_TRACE(type->full_name());
        const Message& prototype = *factory.GetPrototype(type);
        EXPECT_EQ(prototype.SerializeAsString(), "");
        std::unique_ptr<Message> message(prototype.New());
        ASSERT_NO_THROW(tamzil::proto::decodeInto(*message, ""));

        int oneofMembers = 1;
        for (int i = 0; i < type->real_oneof_decl_count(); ++i)
            oneofMembers = std::max(oneofMembers, type->oneof_decl(i)->field_count());
        for (int choice = 0; choice < oneofMembers; ++choice) {
            message->Clear();
            fillEveryField(*message, choice);
            expectRoundTrip(*message);
        }

        const std::string known = encodeSorted(*message);
        std::unique_ptr<Message> withUnknown(prototype.New());
        ASSERT_NO_THROW(tamzil::proto::decodeInto(*withUnknown, unknownField + known));
        EXPECT_FALSE(tamzil::proto::messagesEqual(*message, *withUnknown));
        EXPECT_EQ(encodeSorted(*withUnknown), known + unknownField);
    }
}

void SchemaSampler::expectPackage(const PackageShape& shape) {
    SCOPED_TRACE(shape.package);
    EXPECT_EQ(shape.file->package(), shape.package);
    EXPECT_EQ(static_cast<int>(messagesOf(*shape.file).size()), shape.messages);
    EXPECT_EQ(enumCountOf(*shape.file), shape.enums);
    expectEveryMessageRoundTrips(*shape.file);
}

std::string wireBytes(std::initializer_list<unsigned> bytes) {
    std::string out;
    for (unsigned byte : bytes) out.push_back(static_cast<char>(byte));
    return out;
}

}  // namespace tamzil::testing
