#include "tests/TamzilProto/SchemaSampler.hpp"

#include "tamzil/v1/android/android.pb.h"
#include "tamzil/v1/apple_sandbox/apple_sandbox.pb.h"
#include "tamzil/v1/auth/auth.pb.h"
#include "tamzil/v1/simulator/simulator.pb.h"
#include "tamzil/v1/widget/widget.pb.h"
#include "tamzil/v1/xcode/xcode.pb.h"

#include <gtest/gtest.h>

namespace {

using tamzil::testing::SchemaSampler;
using tamzil::testing::decoded;
using tamzil::testing::PackageShape;
using tamzil::testing::wireBytes;
namespace v1 = tamzil::v1;

TEST(MacSchema, EveryPackageHoldsItsTypesAndRoundTripsEveryFieldKind) {
    const std::vector<PackageShape> packages = {
        {v1::android::Build::descriptor()->file(), "tamzil.v1.android", 20, 4},
        {v1::apple_sandbox::CreateRequest::descriptor()->file(), "tamzil.v1.apple_sandbox", 14, 0},
        {v1::auth::LogoutRequest::descriptor()->file(), "tamzil.v1.auth", 2, 0},
        {v1::widget::RefreshEvent::descriptor()->file(), "tamzil.v1.widget", 1, 0},
        {v1::simulator::InputCommand::descriptor()->file(), "tamzil.v1.simulator", 19, 3},
        {v1::xcode::Build::descriptor()->file(), "tamzil.v1.xcode", 17, 6},
    };
    for (const auto& package : packages) SchemaSampler::expectPackage(package);
}

TEST(MacSchema, PresentEmptyMessagesAreTwoBytes) {
    struct Case {
        std::string name;
        std::string encoded;
    };
    v1::simulator::BootResponse boot;
    boot.mutable_session();
    v1::xcode::BuildResponse xcodeBuild;
    xcodeBuild.mutable_build();
    v1::android::BuildIndexEvent index;
    index.mutable_build();
    v1::simulator::InputCommand tap;
    tap.mutable_tap();
    for (const auto& c : std::vector<Case>{{"boot", boot.SerializeAsString()},
                                           {"xcode build", xcodeBuild.SerializeAsString()},
                                           {"android index", index.SerializeAsString()}})
        EXPECT_EQ(c.encoded, wireBytes({0x0A, 0x00})) << c.name;
    EXPECT_EQ(tap.SerializeAsString(), wireBytes({0x12, 0x00}));

    EXPECT_TRUE(decoded<v1::simulator::BootResponse>(wireBytes({0x0A, 0x00})).has_session());
    EXPECT_FALSE(decoded<v1::simulator::BootResponse>("").has_session());
    EXPECT_TRUE(decoded<v1::xcode::BuildResponse>(wireBytes({0x0A, 0x00})).has_build());
    EXPECT_TRUE(decoded<v1::android::BuildIndexEvent>(wireBytes({0x0A, 0x00})).has_build());
    const auto emptyTap = decoded<v1::simulator::InputCommand>(wireBytes({0x12, 0x00}));
    ASSERT_EQ(emptyTap.command_case(), v1::simulator::InputCommand::kTap);
    EXPECT_FALSE(emptyTap.tap().has_point());
}

TEST(MacSchema, SimulatorWireForms) {
    v1::simulator::ListRequest booted;
    booted.set_booted_only(true);
    EXPECT_EQ(booted.SerializeAsString(), wireBytes({0x08, 0x01}));

    v1::simulator::SimulatorSession session;
    session.set_display_scale(-0.0);
    EXPECT_EQ(session.SerializeAsString(), wireBytes({0x49, 0, 0, 0, 0, 0, 0, 0, 0x80}));
    session.set_display_scale(0.0);
    EXPECT_EQ(session.SerializeAsString(), "");

    v1::simulator::Point point;
    point.set_x(-0.0);
    EXPECT_EQ(point.SerializeAsString(), wireBytes({0x09, 0, 0, 0, 0, 0, 0, 0, 0x80}));

    v1::simulator::IceEvent ice;
    ice.set_sdp_mline_index(-1);
    EXPECT_EQ(ice.SerializeAsString(), wireBytes({0x20}) + tamzil::testing::minusOneVarint);
    EXPECT_EQ(decoded<v1::simulator::IceEvent>(ice.SerializeAsString()).sdp_mline_index(), -1);

    v1::simulator::Drag drag;
    drag.set_duration_ms(-1);
    EXPECT_EQ(drag.SerializeAsString(), wireBytes({0x10}) + tamzil::testing::minusOneVarint);

    v1::simulator::InputCommand home;
    home.mutable_button()->set_kind(v1::simulator::Button::KIND_HOME);
    EXPECT_EQ(home.SerializeAsString(), wireBytes({0x32, 0x02, 0x08, 0x01}));

    const auto nine = decoded<v1::simulator::SimulatorSession>(wireBytes({0x28, 0x09}));
    EXPECT_EQ(static_cast<int>(nine.state()), 9);
    EXPECT_FALSE(v1::simulator::SimulatorState_IsValid(nine.state()));
    EXPECT_EQ(nine.SerializeAsString(), wireBytes({0x28, 0x09}));

    v1::simulator::ListResponse list;
    list.add_sessions()->set_udid("A");
    list.add_sessions();
    EXPECT_EQ(list.SerializeAsString(), wireBytes({0x0A, 0x03, 0x0A, 0x01, 'A', 0x0A, 0x00}));
    EXPECT_EQ(decoded<v1::simulator::ListResponse>(list.SerializeAsString()).sessions_size(), 2);
}

TEST(MacSchema, OneofMembersReplaceOrMerge) {
    v1::simulator::InputCommand first;
    first.mutable_tap()->mutable_point()->set_x(0.25);
    v1::simulator::InputCommand second;
    second.mutable_tap()->mutable_point()->set_y(0.5);
    v1::simulator::InputCommand text;
    text.mutable_text()->set_value("hi");

    const auto merged = decoded<v1::simulator::InputCommand>(first.SerializeAsString() + second.SerializeAsString());
    ASSERT_EQ(merged.command_case(), v1::simulator::InputCommand::kTap);
    EXPECT_EQ(merged.tap().point().x(), 0.25);
    EXPECT_EQ(merged.tap().point().y(), 0.5);

    const auto replaced = decoded<v1::simulator::InputCommand>(first.SerializeAsString() + text.SerializeAsString());
    ASSERT_EQ(replaced.command_case(), v1::simulator::InputCommand::kText);
    EXPECT_EQ(replaced.text().value(), "hi");

    EXPECT_EQ(v1::simulator::InputCommand().SerializeAsString(), "");
    EXPECT_EQ(decoded<v1::simulator::InputCommand>("").command_case(),
              v1::simulator::InputCommand::COMMAND_NOT_SET);
}

TEST(MacSchema, EmptyElementsOfRepeatedStringsKeepTheirPlace) {
    v1::simulator::Key key;
    key.add_modifiers("shift");
    key.add_modifiers("");
    EXPECT_EQ(key.SerializeAsString(), wireBytes({0x12, 0x05}) + "shift" + wireBytes({0x12, 0x00}));
    v1::android::Module module;
    module.add_variants("");
    module.add_variants("debug");
    const auto back = decoded<v1::android::Module>(module.SerializeAsString());
    ASSERT_EQ(back.variants_size(), 2);
    EXPECT_EQ(back.variants(0), "");
}

TEST(MacSchema, SandboxRetiredNumbersSurviveAsUnknownFields) {
    v1::apple_sandbox::CreateRequest create;
    create.set_sandbox_id("sb");
    create.set_user_session_cookie("c");
    (*create.mutable_env())["A"] = "1";
    create.set_user_app_url("u");
    // The map is the last known field; unknown ones follow it.
    const std::string known = create.SerializeAsString();
    EXPECT_EQ(known, wireBytes({0x0A, 0x02}) + "sb" + wireBytes({0x62, 0x01}) + "c" + wireBytes({0xC2, 0x01, 0x01}) +
                         "u" + wireBytes({0xCA, 0x01, 0x06, 0x0A, 0x01}) + "A" + wireBytes({0x12, 0x01}) + "1");

    const auto* descriptor = v1::apple_sandbox::CreateRequest::descriptor();
    for (int number : {9, 10, 11, 13, 14}) EXPECT_TRUE(descriptor->IsReservedNumber(number)) << number;
    EXPECT_TRUE(descriptor->IsReservedName("broker_token"));
    EXPECT_TRUE(v1::apple_sandbox::CreateResponse::descriptor()->IsReservedNumber(7));

    const std::string retired = wireBytes({0x4A, 0x03}) + "tok" + wireBytes({0x68, 0x01});  // fields 9 and 13
    const auto kept = decoded<v1::apple_sandbox::CreateRequest>(retired + known);
    EXPECT_EQ(kept.sandbox_id(), "sb");
    EXPECT_EQ(kept.SerializeAsString(), known + retired);

    const std::string seven = wireBytes({0x38, 0x05});
    EXPECT_EQ(decoded<v1::apple_sandbox::CreateResponse>(seven).SerializeAsString(), seven);

    v1::apple_sandbox::ExecResponse exec;
    exec.set_exit_code(-9);
    EXPECT_EQ(decoded<v1::apple_sandbox::ExecResponse>(exec.SerializeAsString()).exit_code(), -9);
}

TEST(MacSchema, AuthAndWidgetMessages) {
    const std::string fields = wireBytes({0x08, 0x01, 0x12, 0x01}) + "x";
    EXPECT_EQ(decoded<v1::auth::LogoutRequest>(fields).SerializeAsString(), fields);
    EXPECT_EQ(decoded<v1::auth::LogoutResponse>(fields).SerializeAsString(), fields);
    EXPECT_EQ(v1::auth::LogoutResponse().SerializeAsString(), "");

    v1::widget::RefreshEvent refresh;
    refresh.set_reason("turn");
    EXPECT_EQ(refresh.SerializeAsString(), wireBytes({0x12, 0x04}) + "turn");
}

TEST(MacSchema, BuildRecordsDecodeStrictly) {
    v1::android::Build build;
    build.set_size_bytes(-1);
    EXPECT_EQ(build.SerializeAsString(), wireBytes({0x60}) + tamzil::testing::minusOneVarint);
    EXPECT_EQ(decoded<v1::android::Build>(build.SerializeAsString()).size_bytes(), -1);

    const auto status = decoded<v1::android::Build>(wireBytes({0x48, 0x09}));
    EXPECT_FALSE(v1::android::BuildStatus_IsValid(status.status()));
    EXPECT_EQ(status.SerializeAsString(), wireBytes({0x48, 0x09}));

    // A second occurrence of a scalar wins.
    const auto twice = decoded<v1::android::BuildRequest>(wireBytes({0x12, 0x01, 'a', 0x12, 0x01, 'b'}));
    EXPECT_EQ(twice.project_path(), "b");

    try {
        decoded<v1::android::Build>(wireBytes({0x0A, 0x02, 0xC3, 0x28}));
        ADD_FAILURE() << "decoded a build id that is not UTF-8";
    } catch (const tamzil::proto::DecodeError& error) {
        EXPECT_EQ(error.failure(), tamzil::proto::DecodeFailure::invalidUtf8);
    }

    v1::xcode::BuildStatusEvent unspecified;
    unspecified.set_build_id("b");
    EXPECT_EQ(unspecified.SerializeAsString(), wireBytes({0x0A, 0x01, 'b'}));
    v1::xcode::BuildLogEvent log;
    log.set_seq(1);
    EXPECT_EQ(log.SerializeAsString(), wireBytes({0x10, 0x01}));
}

}  // namespace
