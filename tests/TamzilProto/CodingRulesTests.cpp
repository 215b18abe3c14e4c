// The coding rules every wire-schema message follows, as exact byte strings.
#include "TamzilProto/MessageDecoding.hpp"
#include "TamzilProto/MessageEquality.hpp"
#include "tamzil/v1/agent/agent.pb.h"
#include "tamzil/v1/agent/agent_turn.pb.h"
#include "tamzil/v1/ai/ai.pb.h"
#include "tamzil/v1/browser/browser.pb.h"
#include "tamzil/v1/chat.pb.h"
#include "tamzil/v1/common.pb.h"
#include "tamzil/v1/git/git.pb.h"
#include "tamzil/v1/preview/preview.pb.h"
#include "tamzil/v1/preview_gateway/preview_gateway.pb.h"
#include "tests/TamzilProto/HexBytes.hpp"

#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>

namespace {

using google::protobuf::Message;
using tamzil::proto::DecodeFailure;
using tamzil::testing::fromHex;
using tamzil::testing::toHex;
namespace v1 = tamzil::v1;

using Builder = std::function<std::unique_ptr<Message>()>;

template <class M>
Builder build(std::function<void(M&)> fill = [](M&) {}) {
    return [fill] {
        auto message = std::make_unique<M>();
        fill(*message);
        return std::unique_ptr<Message>(std::move(message));
    };
}

google::protobuf::UnknownFieldSet& unknown(Message& message) {
    return *message.GetReflection()->MutableUnknownFields(&message);
}

const char* const minusOne = "FF FF FF FF FF FF FF FF FF 01";

std::string withMinusOne(const std::string& tag) { return tag + " " + minusOne; }

struct EncodingCase {
    std::string rule;
    Builder message;
    std::string hex;
};

TEST(CodingRules, EncodesExactlyAndDecodesBack) {
    const std::vector<EncodingCase> cases = {
        {"a default message is no bytes", build<v1::agent::Event>(), ""},
        {"a string: tag, length, UTF-8", build<v1::Workspace>([](auto& m) { m.set_cwd("/tmp/a"); }),
         "0A 06 2F 74 6D 70 2F 61"},
        {"a present empty message field", build<v1::browser::ActionRequest>([](auto& m) { m.mutable_workspace(); }),
         "0A 00"},
        {"a present empty oneof member", build<v1::ai::StreamEvent>([](auto& m) { m.mutable_done(); }), "2A 00"},
        {"an optional zero is written", build<v1::GeographicLocation>([](auto& m) { m.set_accuracy_meters(0); }),
         "19 00 00 00 00 00 00 00 00"},
        {"a double -0.0 is written", build<v1::browser::ActionRequest>([](auto& m) { m.set_delta_x(-0.0); }),
         "A9 01 00 00 00 00 00 00 00 80"},
        {"a double +0.0 is not", build<v1::browser::ActionRequest>([](auto& m) { m.set_delta_x(0.0); }), ""},
        {"a float -0.0 is written", build<v1::ChatAiGenerateOptions>([](auto& m) { m.set_temperature(-0.0f); }),
         "15 00 00 00 80"},
        {"a negative int32 takes ten bytes, no zigzag",
         build<v1::ChatAiGenerateRequest>([](auto& m) { m.set_prompt_version(-1); }), withMinusOne("10")},
        {"a negative int64 takes ten bytes", build<v1::agent::Event>([](auto& m) { m.set_created_at(-1); }),
         withMinusOne("48")},
        {"the largest uint64",
         build<v1::agent::AgentTurnEnvelope>(
             [](auto& m) { m.set_seq(std::numeric_limits<std::uint64_t>::max()); }),
         withMinusOne("20")},
        {"a uint32", build<v1::preview::PreviewResponse>([](auto& m) { m.set_status(200); }), "08 C8 01"},
        {"an undeclared enum number is kept",
         build<v1::RuntimeOptions>([](auto& m) { m.set_mode(static_cast<v1::AgentMode>(9)); }), "10 09"},
        {"a negative enum number takes ten bytes",
         build<v1::RuntimeOptions>(
             [](auto& m) { m.set_permission_mode(static_cast<v1::PermissionMode>(-1)); }),
         withMinusOne("08")},
        {"AGENT_KIND_TAMZIL is 6",
         build<v1::agent::AgentTurnEnvelope>([](auto& m) { m.set_agent(v1::agent::AGENT_KIND_TAMZIL); }), "10 06"},
        {"STATE_APPROVAL_RESPONDED is 8",
         build<v1::agent::Event>([](auto& m) { m.set_state(v1::agent::STATE_APPROVAL_RESPONDED); }), "30 08"},
        {"the envelope's body members start at 10",
         build<v1::agent::AgentTurnEnvelope>([](auto& m) { m.mutable_cancel(); }), "6A 00"},
        {"a field numbered above 15 takes a two-byte tag",
         build<v1::agent::Event>([](auto& m) { m.mutable_diff_stats(); }), "82 01 00"},
        {"fields in number order, the oneof member at its own number",
         build<v1::ai::StreamEvent>([](auto& m) {
             m.mutable_text_delta()->set_text("Hi");
             m.set_seq(1);
             m.set_generation_id("g1");
         }),
         "0A 02 67 31 10 01 1A 04 0A 02 48 69"},
        {"a repeated string: one record per element",
         build<v1::AgentContext>([](auto& m) {
             m.add_targeted_files("a");
             m.add_targeted_files("b");
         }),
         "22 01 61 22 01 62"},
        {"an empty element of a repeated message is still a record",
         build<v1::agent::AgentUsage>([](auto& m) { m.add_windows(); }), "2A 00"},
        {"bytes are not checked for UTF-8", build<v1::ai::ToolCall>([](auto& m) { m.set_input_json("\xC3\x28"); }),
         "1A 02 C3 28"},
        {"a nested enum's unprefixed value",
         build<v1::agent::PushEventReceipt>([](auto& m) {
             m.set_event_id("e1");
             m.set_status(v1::agent::PushEventReceipt::SAVED);
         }),
         "0A 02 65 31 10 01"},
        {"the gap at Branch's reserved field 4",
         build<v1::git::Branch>([](auto& m) {
             m.set_name("m");
             m.set_current(true);
             m.set_commit_sha("a");
         }),
         "0A 01 6D 10 01 2A 01 61"},
        {"a message inside a oneof member",
         build<v1::preview_gateway::ClientMessage>([](auto& m) {
             m.mutable_hello()->set_user_id("u");
             m.mutable_hello()->set_device_id("d");
         }),
         "0A 06 0A 01 75 12 01 64"},
        {"a bool is written when true",
         build<v1::preview::PreviewBodyChunk>([](auto& m) {
             m.set_session_id("s");
             m.set_end_of_stream(true);
         }),
         "0A 01 73 18 01"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.rule);
        const auto message = row.message();
        const std::string bytes = message->SerializeAsString();
        EXPECT_EQ(toHex(bytes), row.hex);

        std::unique_ptr<Message> decoded(message->New());
        tamzil::proto::decodeInto(*decoded, bytes);
        EXPECT_TRUE(tamzil::proto::messagesEqual(*decoded, *message)) << decoded->ShortDebugString();
        EXPECT_EQ(toHex(decoded->SerializeAsString()), row.hex);
    }
}

struct DecodingCase {
    std::string rule;
    std::string input;
    Builder expected;
    std::string reencoded;
};

TEST(CodingRules, DecodesMergesAndKeepsUnknownFields) {
    const std::vector<DecodingCase> cases = {
        {"an unknown field is kept and moves behind the declared ones", "F8 01 01 12 01 61",
         build<v1::browser::ActionRequest>([](auto& m) {
             m.set_action("a");
             unknown(m).AddVarint(31, 1);
         }),
         "12 01 61 F8 01 01"},
        {"a declared string arriving as a varint is kept as unknown", "08 05",
         build<v1::Workspace>([](auto& m) { unknown(m).AddVarint(1, 5); }), "08 05"},
        {"an unknown group is kept whole", "2B 08 01 2C",
         build<v1::Workspace>([](auto& m) { unknown(m).AddGroup(5)->AddVarint(1, 1); }),
         "2B 08 01 2C"},
        {"a message without fields keeps any well-formed payload", "0A 01 61 10 05",
         build<v1::ai::ListRequest>([](auto& m) {
             unknown(m).AddLengthDelimited(1, "a");
             unknown(m).AddVarint(2, 5);
         }),
         "0A 01 61 10 05"},
        {"a field beyond a oneof's members leaves it unset", "32 00",
         build<v1::preview_gateway::ServerMessage>(
             [](auto& m) { unknown(m).AddLengthDelimited(6, ""); }),
         "32 00"},
        {"a scalar sent twice reads as the second", "0A 01 61 0A 01 62",
         build<v1::TextPart>([](auto& m) { m.set_text("b"); }), "0A 01 62"},
        {"a later oneof member replaces the earlier", "0A 03 0A 01 61 12 07 0A 05 69 6D 61 67 65",
         build<v1::MessagePart>([](auto& m) { m.mutable_attachment()->set_kind("image"); }),
         "12 07 0A 05 69 6D 61 67 65"},
        {"the same oneof member sent twice is merged", "0A 03 0A 01 75 0A 03 12 01 64",
         build<v1::preview_gateway::ClientMessage>([](auto& m) {
             m.mutable_hello()->set_user_id("u");
             m.mutable_hello()->set_device_id("d");
         }),
         "0A 06 0A 01 75 12 01 64"},
        {"a message field sent twice is merged, the later value winning", "22 04 20 05 10 01 22 02 10 07",
         build<v1::agent::TranscriptUsageBucket>([](auto& m) {
             m.mutable_totals()->set_output_tokens(5);
             m.mutable_totals()->set_cached_input_tokens(7);
         }),
         "22 04 10 07 20 05"},
        {"an undeclared enum number stays a value, not an unknown field", "10 09",
         build<v1::ai::InstallResponse>([](auto& m) { m.set_state(static_cast<v1::ai::ModelState>(9)); }), "10 09"},
        {"a negative enum number survives", withMinusOne("10"),
         build<v1::preview::PreviewWsFrame>([](auto& m) { m.set_type(static_cast<v1::preview::WsFrameType>(-1)); }),
         withMinusOne("10")},
        // Accepted departure: libprotobuf keeps the value of an unknown varint, not its bytes.
        {"an over-long unknown varint comes back in its shortest form", "10 81 00",
         build<v1::Workspace>([](auto& m) { unknown(m).AddVarint(2, 1); }), "10 01"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.rule);
        const auto expected = row.expected();
        std::unique_ptr<Message> decoded(expected->New());
        tamzil::proto::decodeInto(*decoded, fromHex(row.input));
        EXPECT_TRUE(tamzil::proto::messagesEqual(*decoded, *expected)) << decoded->ShortDebugString();
        EXPECT_EQ(toHex(decoded->SerializeAsString()), row.reencoded);
    }
}

struct FailureCase {
    std::string rule;
    const Message* type;
    std::string input;
    DecodeFailure failure;
};

TEST(CodingRules, RefusesWhatIsNotAnEncodingAndSaysWhy) {
    const Message* workspace = &v1::Workspace::default_instance();
    const Message* chatSend = &v1::ChatSendRequest::default_instance();
    const std::vector<FailureCase> cases = {
        {"a tag cut short", workspace, "80", DecodeFailure::truncated},
        {"a varint cut short", &v1::ai::Model::default_instance(), "38 80", DecodeFailure::truncated},
        {"a length running past the end", workspace, "0A 05 61", DecodeFailure::truncated},
        {"a double cut short", &v1::GeographicLocation::default_instance(), "09 00 00", DecodeFailure::truncated},
        {"a float cut short", &v1::ChatAiGenerateOptions::default_instance(), "15 00", DecodeFailure::truncated},
        {"a nested length running past its message", chatSend, "12 03 0A 05 61", DecodeFailure::truncated},
        {"a group never closed", workspace, "2B 08 01", DecodeFailure::truncated},
        {"field number 0", workspace, "00", DecodeFailure::malformed},
        {"field number 0 inside a message", chatSend, "12 01 00", DecodeFailure::malformed},
        {"wire type 6", workspace, "0E", DecodeFailure::malformed},
        {"wire type 7", workspace, "0F", DecodeFailure::malformed},
        {"an end-group tag at the top", workspace, "0C", DecodeFailure::malformed},
        {"an end-group tag inside a message", chatSend, "12 01 0C", DecodeFailure::malformed},
        {"a varint over ten bytes", workspace, "10 FF FF FF FF FF FF FF FF FF FF 01", DecodeFailure::malformed},
        {"invalid UTF-8 in a string", workspace, "0A 02 C3 28", DecodeFailure::invalidUtf8},
        {"invalid UTF-8 in a repeated string of a nested message", chatSend, "22 03 22 01 FF",
         DecodeFailure::invalidUtf8},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.rule);
        std::unique_ptr<Message> message(row.type->New());
        try {
            tamzil::proto::decodeInto(*message, fromHex(row.input));
            ADD_FAILURE() << "decoded";
        } catch (const tamzil::proto::DecodeError& error) {
            EXPECT_EQ(error.failure(), row.failure) << error.what();
            EXPECT_EQ(error.typeName(), row.type->GetDescriptor()->full_name());
            EXPECT_NE(std::string(error.what()).find(tamzil::proto::toString(row.failure)), std::string::npos);
        }
    }
}

struct EqualityCase {
    std::string rule;
    Builder a;
    Builder b;
    bool equal;
};

TEST(CodingRules, EqualityCountsPresenceUnknownFieldsAndNumbers) {
    auto location = [](std::function<void(v1::GeographicLocation&)> fill) { return build<v1::GeographicLocation>(fill); };
    auto workspaceWithUnknown = build<v1::Workspace>([](auto& m) { unknown(m).AddVarint(5, 1); });
    const std::vector<EqualityCase> cases = {
        {"0.0 equals -0.0", location([](auto& m) { m.set_latitude(0.0); }),
         location([](auto& m) { m.set_latitude(-0.0); }), true},
        {"a NaN equals nothing, its own copy included",
         location([](auto& m) { m.set_latitude(std::nan("")); }),
         location([](auto& m) { m.set_latitude(std::nan("")); }), false},
        {"an absent optional differs from a present zero", location([](auto&) {}),
         location([](auto& m) { m.set_accuracy_meters(0); }), false},
        {"an absent message differs from a present default one", build<v1::preview_gateway::HttpResponse>(),
         build<v1::preview_gateway::HttpResponse>([](auto& m) { m.mutable_response(); }), false},
        {"different oneof members", build<v1::MessagePart>([](auto& m) { m.mutable_text(); }),
         build<v1::MessagePart>([](auto& m) { m.mutable_attachment(); }), false},
        {"undeclared enum numbers compare by number",
         build<v1::ai::InstallResponse>([](auto& m) { m.set_state(static_cast<v1::ai::ModelState>(9)); }),
         build<v1::ai::InstallResponse>([](auto& m) { m.set_state(static_cast<v1::ai::ModelState>(9)); }), true},
        {"lists compare in order",
         build<v1::AgentContext>([](auto& m) {
             m.add_targeted_files("a");
             m.add_targeted_files("b");
         }),
         build<v1::AgentContext>([](auto& m) {
             m.add_targeted_files("b");
             m.add_targeted_files("a");
         }),
         false},
        {"a difference deep inside",
         build<v1::ChatSendRequest>([](auto& m) { m.mutable_user_message()->add_parts()->mutable_text()->set_text("a"); }),
         build<v1::ChatSendRequest>([](auto& m) { m.mutable_user_message()->add_parts()->mutable_text()->set_text("b"); }),
         false},
        {"unknown fields count", workspaceWithUnknown, build<v1::Workspace>(), false},
        {"equal unknown fields", workspaceWithUnknown, workspaceWithUnknown, true},
        {"messages of two types", build<v1::ai::ListRequest>(), build<v1::browser::ListRequest>(), false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.rule);
        EXPECT_EQ(tamzil::proto::messagesEqual(*row.a(), *row.b()), row.equal);
        EXPECT_EQ(tamzil::proto::messagesEqual(*row.b(), *row.a()), row.equal);
    }
}

}  // namespace
