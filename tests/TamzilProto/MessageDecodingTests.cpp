#include "TamzilProto/MessageDecoding.hpp"
#include "TamzilProto/MessageEquality.hpp"
#include "TamzilProto/ProtobufLog.hpp"
#include "tamzil/v1/chat.pb.h"
#include "tamzil/v1/common.pb.h"
#include "tamzil/v1/fs/fs.pb.h"
#include "tests/TamzilProto/HexBytes.hpp"

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

namespace {

using google::protobuf::FieldDescriptorProto;
using google::protobuf::Message;
using tamzil::proto::DecodeError;
using tamzil::proto::DecodeFailure;
using tamzil::proto::ProtobufLog;
using tamzil::proto::ProtobufLogLevel;
using tamzil::testing::fromHex;
namespace v1 = tamzil::v1;

// The schema has no message that holds itself, so nesting is tested on one made here.
class NestingSchema {
public:
    NestingSchema() {
        google::protobuf::FileDescriptorProto file;
        file.set_name("nesting.proto");
        file.set_package("nesting");
        file.set_syntax("proto3");
        auto& nest = *file.add_message_type();
        nest.set_name("Nest");
        addField(nest, "child", 1, FieldDescriptorProto::TYPE_MESSAGE, ".nesting.Nest");
        addField(nest, "text", 2, FieldDescriptorProto::TYPE_STRING, "");
        type_ = pool_.BuildFile(file)->FindMessageTypeByName("Nest");
    }

    std::unique_ptr<Message> newMessage() { return std::unique_ptr<Message>(factory_.GetPrototype(type_)->New()); }

    // `levels` messages, each the child of the one before; the innermost holds `innermost`.
    static std::string nested(int levels, const std::string& innermost = "") {
        std::string bytes = innermost;
        for (int level = 1; level < levels; ++level) bytes = "\x0A" + varint(bytes.size()) + bytes;
        return bytes;
    }

private:
    static void addField(google::protobuf::DescriptorProto& message, const char* name, int number,
                         FieldDescriptorProto::Type type, const char* typeName) {
        auto& field = *message.add_field();
        field.set_name(name);
        field.set_number(number);
        field.set_type(type);
        field.set_label(FieldDescriptorProto::LABEL_OPTIONAL);
        if (*typeName != '\0') field.set_type_name(typeName);
    }

    static std::string varint(std::size_t value) {
        std::string bytes;
        do {
            auto byte = static_cast<char>(value & 0x7F);
            value >>= 7;
            if (value != 0) byte = static_cast<char>(byte | 0x80);
            bytes.push_back(byte);
        } while (value != 0);
        return bytes;
    }

    google::protobuf::DescriptorPool pool_;
    google::protobuf::DynamicMessageFactory factory_{&pool_};
    const google::protobuf::Descriptor* type_ = nullptr;
};

DecodeFailure failureOf(Message& message, const std::string& bytes) {
    try {
        tamzil::proto::decodeInto(message, bytes);
    } catch (const DecodeError& error) {
        return error.failure();
    }
    ADD_FAILURE() << "decoded";
    return DecodeFailure::malformed;
}

TEST(MessageDecoding, HundredLevelsDecodeAndTheHundredAndFirstIsTooDeep) {
    NestingSchema schema;
    auto message = schema.newMessage();
    tamzil::proto::decodeInto(*message, NestingSchema::nested(100));
    EXPECT_EQ(message->ByteSizeLong(), NestingSchema::nested(100).size());
    EXPECT_EQ(failureOf(*message, NestingSchema::nested(101)), DecodeFailure::tooDeep);
    // Depth is found before a fault further in.
    EXPECT_EQ(failureOf(*message, NestingSchema::nested(101, "\x12\x01\xFF")), DecodeFailure::tooDeep);
    EXPECT_EQ(failureOf(*message, NestingSchema::nested(100, "\x12\x01\xFF")), DecodeFailure::invalidUtf8);
}

TEST(MessageDecoding, UnknownGroupsCountTowardsTheDepth) {
    const auto groups = [](int count) { return std::string(count, '\x2B') + std::string(count, '\x2C'); };
    v1::Workspace workspace;
    tamzil::proto::decodeInto(workspace, groups(99));
    EXPECT_EQ(workspace.SerializeAsString(), groups(99));
    EXPECT_EQ(failureOf(workspace, groups(100)), DecodeFailure::tooDeep);
}

TEST(MessageDecoding, AFailedDecodeLeavesTheTargetAsItWas) {
    v1::ChatSendRequest request;
    request.set_chat_id("c");
    request.mutable_workspace()->set_cwd("/w");
    const v1::ChatSendRequest before = request;

    EXPECT_THROW(tamzil::proto::decodeInto(request, fromHex("2A 01 61 0A 05")), DecodeError);
    EXPECT_TRUE(tamzil::proto::messagesEqual(request, before));
    EXPECT_THROW(tamzil::proto::mergeInto(request, fromHex("2A 01 61 0A 02 C3 28")), DecodeError);
    EXPECT_TRUE(tamzil::proto::messagesEqual(request, before));

    tamzil::proto::mergeInto(request, fromHex("2A 01 74"));
    EXPECT_EQ(request.chat_id(), "c");
    EXPECT_EQ(request.title(), "t");
    tamzil::proto::decodeInto(request, fromHex("2A 01 74"));
    EXPECT_EQ(request.chat_id(), "");
    EXPECT_FALSE(request.has_workspace());

    const auto decoded = tamzil::proto::decode<v1::ChatSendRequest>(fromHex("0A 01 78"));
    EXPECT_EQ(decoded.chat_id(), "x");
    EXPECT_THROW(tamzil::proto::decode<v1::ChatSendRequest>(fromHex("0A")), DecodeError);
}

TEST(MessageDecoding, TagsWiderThan32BitsAreMalformedAtAnyDepth) {
    // libprotobuf alone reads the first as field 1 holding "x".
    for (const char* hex : {"8A 80 80 80 10 01 78", "8A 80 80 80 80 00 01 78", "8A 80 80 80 80 80 80 80 80 00 01 78",
                            "12 07 8A 80 80 80 10 01 78"}) {
        try {
            tamzil::proto::decode<v1::fs::LsResponse>(fromHex(hex));
            ADD_FAILURE() << hex << " decoded";
        } catch (const DecodeError& error) {
            EXPECT_EQ(error.failure(), DecodeFailure::malformed) << hex;
            EXPECT_EQ(error.detail(), "tag wider than 32 bits") << hex;
        }
    }
    // A five-byte tag that fits in 32 bits is still field 1.
    EXPECT_EQ(tamzil::proto::decode<v1::fs::LsResponse>(fromHex("8A 80 80 80 00 01 78")).path(), "x");
    // Bytes that look like a wide tag inside a string are only text.
    EXPECT_EQ(tamzil::proto::decode<v1::fs::LsResponse>(fromHex("0A 05 F0 9F 98 80 41")).path(), "\xF0\x9F\x98\x80" "A");
}

// Sends libprotobuf's lines to a list for the length of a test.
class CollectingSink {
public:
    CollectingSink() {
        ProtobufLog::setSink([this](const tamzil::proto::ProtobufLogLine& line) {
            lines.emplace_back(line.level, std::string(line.message));
        });
    }
    ~CollectingSink() { ProtobufLog::setSink({}); }

    std::vector<std::pair<ProtobufLogLevel, std::string>> lines;
};

// libprotobuf itself logs when asked to encode a string that is not UTF-8.
void makeLibprotobufLog() {
    v1::Workspace workspace;
    workspace.set_cwd("\xC3\x28");
    EXPECT_EQ(workspace.SerializeAsString().size(), 4u);
}

TEST(ProtobufLog, LibprotobufLinesGoToTheSinkAndNotToStandardError) {
    CollectingSink sink;
    ::testing::internal::CaptureStderr();
    makeLibprotobufLog();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_EQ(sink.lines.size(), 1u);
    EXPECT_EQ(sink.lines[0].first, ProtobufLogLevel::error);
    EXPECT_NE(sink.lines[0].second.find("tamzil.v1.Workspace.cwd"), std::string::npos);
}

TEST(ProtobufLog, LinesOfAFailedDecodeGoIntoTheErrorInstead) {
    CollectingSink sink;
    v1::Workspace workspace;
    EXPECT_THROW(tamzil::proto::decodeInto(workspace, fromHex("0A 02 C3 28")), DecodeError);
    EXPECT_TRUE(sink.lines.empty());
}

TEST(ProtobufLog, TheDefaultSinkWritesOneLinePerWarningOrError) {
    ProtobufLog::setSink({});
    ::testing::internal::CaptureStderr();
    makeLibprotobufLog();
    ProtobufLog::forward({ProtobufLogLevel::info, "file.cc", 1, "chatter"});
    const std::string written = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(written.rfind("protobuf error: String field 'tamzil.v1.Workspace.cwd'", 0), 0u) << written;
    EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 1);
}

}  // namespace
