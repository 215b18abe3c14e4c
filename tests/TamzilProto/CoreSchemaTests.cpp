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
#include "tests/TamzilProto/SchemaSampler.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <set>

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::Message;
using tamzil::testing::SchemaSampler;
namespace v1 = tamzil::v1;

struct SchemaFile {
    const FileDescriptor* file;
    std::string package;
    int messages;
    int enums;
};

std::vector<SchemaFile> coreFiles() {
    return {
        {v1::Workspace::descriptor()->file(), "tamzil.v1", 4, 1},
        {v1::ChatSendRequest::descriptor()->file(), "tamzil.v1", 15, 5},
        {v1::ai::Model::descriptor()->file(), "tamzil.v1.ai", 23, 5},
        {v1::browser::ActionRequest::descriptor()->file(), "tamzil.v1.browser", 8, 0},
        {v1::preview::PreviewRequest::descriptor()->file(), "tamzil.v1.preview", 7, 1},
        {v1::preview_gateway::ClientMessage::descriptor()->file(), "tamzil.v1.preview_gateway", 6, 0},
        {v1::agent::Event::descriptor()->file(), "tamzil.v1.agent", 38, 9},
        {v1::agent::AgentTurnEnvelope::descriptor()->file(), "tamzil.v1.agent", 9, 3},
        {v1::git::CloneRequest::descriptor()->file(), "tamzil.v1.git", 39, 0},
    };
}

// Every member of every oneof in turn, so that each is filled once.
int oneofRounds(const Descriptor& type) {
    int rounds = 1;
    for (int i = 0; i < type.real_oneof_decl_count(); ++i) rounds = std::max(rounds, type.oneof_decl(i)->field_count());
    return rounds;
}

// Through our own decoding and equality, not only libprotobuf's.
void expectDecodesBackEqual(const Message& prototype) {
    for (int choice = 0; choice < oneofRounds(*prototype.GetDescriptor()); ++choice) {
        std::unique_ptr<Message> filled(prototype.New());
        SchemaSampler::fillEveryField(*filled, choice);
        const std::string bytes = filled->SerializeAsString();
        std::unique_ptr<Message> decoded(prototype.New());
        tamzil::proto::decodeInto(*decoded, bytes);
        EXPECT_TRUE(tamzil::proto::messagesEqual(*decoded, *filled)) << filled->ShortDebugString();
        EXPECT_EQ(decoded->SerializeAsString(), bytes);
    }
}

TEST(CoreSchema, EveryFileHoldsItsTypesAndEveryMessageRoundTrips) {
    auto& factory = *google::protobuf::MessageFactory::generated_factory();
    for (const auto& schema : coreFiles()) {
        SCOPED_TRACE(schema.file->name());
        EXPECT_EQ(schema.file->package(), schema.package);
        EXPECT_EQ(schema.file->syntax(), FileDescriptor::SYNTAX_PROTO3);
        EXPECT_EQ(static_cast<int>(SchemaSampler::messagesOf(*schema.file).size()), schema.messages);
        EXPECT_EQ(SchemaSampler::enumCountOf(*schema.file), schema.enums);
        SchemaSampler::expectEveryMessageRoundTrips(*schema.file);
        for (const Descriptor* type : SchemaSampler::messagesOf(*schema.file)) {
            SCOPED_TRACE(type->full_name());
            expectDecodesBackEqual(*factory.GetPrototype(type));
        }
    }
}

TEST(CoreSchema, OnlyTheListedFieldsHaveOptionalsOneofsAndReservations) {
    std::set<std::string> optionals, oneofs, reserved;
    for (const auto& schema : coreFiles()) {
        for (const Descriptor* type : SchemaSampler::messagesOf(*schema.file)) {
            for (int i = 0; i < type->field_count(); ++i)
                if (type->field(i)->has_optional_keyword()) optionals.insert(type->field(i)->full_name());
            for (int i = 0; i < type->real_oneof_decl_count(); ++i) oneofs.insert(type->oneof_decl(i)->full_name());
            for (int i = 0; i < type->reserved_range_count(); ++i)
                reserved.insert(type->full_name() + " " + std::to_string(type->reserved_range(i)->start));
            for (int i = 0; i < type->reserved_name_count(); ++i)
                reserved.insert(type->full_name() + " " + type->reserved_name(i));
        }
    }
    EXPECT_EQ(optionals, std::set<std::string>{"tamzil.v1.GeographicLocation.accuracy_meters"});
    EXPECT_EQ(oneofs, (std::set<std::string>{"tamzil.v1.MessagePart.part", "tamzil.v1.ai.StreamEvent.event",
                                             "tamzil.v1.preview_gateway.ClientMessage.body",
                                             "tamzil.v1.preview_gateway.ServerMessage.body",
                                             "tamzil.v1.agent.AgentTurnEnvelope.body"}));
    EXPECT_EQ(reserved, (std::set<std::string>{"tamzil.v1.git.Branch 4", "tamzil.v1.git.Branch upstream"}));
}

TEST(CoreSchema, ThePreviewGatewayServiceHasOneBidirectionalMethod) {
    const auto* file = v1::preview_gateway::ClientMessage::descriptor()->file();
    ASSERT_EQ(file->service_count(), 1);
    const auto* service = file->service(0);
    EXPECT_EQ(service->full_name(), "tamzil.v1.preview_gateway.PreviewGateway");
    ASSERT_EQ(service->method_count(), 1);
    const auto* connect = service->method(0);
    EXPECT_EQ(connect->name(), "Connect");
    EXPECT_TRUE(connect->client_streaming());
    EXPECT_TRUE(connect->server_streaming());
    EXPECT_EQ(connect->input_type(), v1::preview_gateway::ClientMessage::descriptor());
    EXPECT_EQ(connect->output_type(), v1::preview_gateway::ServerMessage::descriptor());
}

}  // namespace
