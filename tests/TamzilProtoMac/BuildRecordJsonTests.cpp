#include "tests/TamzilProto/SchemaSampler.hpp"

#include "tamzil/v1/android/android.pb.h"
#include "tamzil/v1/xcode/xcode.pb.h"

#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

// Build records are stored as build.json in the proto3 JSON mapping with its default options.
namespace {

using google::protobuf::util::JsonStringToMessage;
using google::protobuf::util::MessageToJsonString;
using tamzil::testing::decoded;
using tamzil::testing::wireBytes;
namespace v1 = tamzil::v1;

template <typename T>
std::string toJson(const T& message) {
    std::string json;
    EXPECT_TRUE(MessageToJsonString(message, &json).ok());
    return json;
}

template <typename T>
bool fromJson(const std::string& json, T& message) {
    return JsonStringToMessage(json, &message).ok();
}

TEST(BuildRecordJson, AndroidRecordUsesCamelCaseKeysAndStringInt64s) {
    EXPECT_EQ(toJson(v1::android::Build()), "{}");

    v1::android::Build build;
    build.set_build_id("b1");
    build.set_build_key("k");
    build.set_package_name("app.example");
    build.set_version_name("1.0");
    build.set_version_code(42);
    build.set_project_path(".");
    build.set_module_path(":app");
    build.set_variant("debug");
    build.set_status(v1::android::BUILD_STATUS_SUCCESS);
    build.set_created_at_ms(1'700'000'000'000);
    build.set_finished_at_ms(1'700'000'000'500);
    build.set_size_bytes(10);
    build.set_revision(2);
    build.set_error_code(v1::android::ANDROID_ERROR_SIGNING_FAILED);
    build.set_error_message("m");
    auto* artifact = build.add_artifacts();
    artifact->set_name("app.apk");
    artifact->set_size_bytes(10);
    artifact->set_sha256("ab");

    EXPECT_EQ(toJson(build),
              R"({"buildId":"b1","buildKey":"k","packageName":"app.example","versionName":"1.0","versionCode":"42",)"
              R"("projectPath":".","modulePath":":app","variant":"debug","status":"BUILD_STATUS_SUCCESS",)"
              R"("createdAtMs":"1700000000000","finishedAtMs":"1700000000500","sizeBytes":"10","revision":"2",)"
              R"("errorCode":"ANDROID_ERROR_SIGNING_FAILED","errorMessage":"m",)"
              R"("artifacts":[{"name":"app.apk","sizeBytes":"10","sha256":"ab"}]})");

    v1::android::Build back;
    ASSERT_TRUE(fromJson(toJson(build), back));
    EXPECT_EQ(back.SerializeAsString(), build.SerializeAsString());
}

TEST(BuildRecordJson, ReadingAcceptsNumbersAndProtoNamesButNoStrangerKeys) {
    struct Case {
        std::string json;
        bool reads;
    };
    const std::vector<Case> cases = {
        {R"({"versionCode":"42"})", true},
        {R"({"versionCode":42})", true},
        {R"({"version_code":42})", true},
        {R"({"status":1})", true},
        {R"({"versionCode":42,"signedBy":"x"})", false},
        {R"({"artifacts":[{"name":"a.apk","mirror":"x"}]})", false},
    };
    for (const auto& c : cases) {
        v1::android::Build build;
        EXPECT_EQ(fromJson(c.json, build), c.reads) << c.json;
        if (c.reads && c.json.find("42") != std::string::npos) {
            EXPECT_EQ(build.version_code(), 42) << c.json;
        }
    }
}

TEST(BuildRecordJson, UndeclaredEnumNumbersAreWrittenAsNumbers) {
    const auto android = decoded<v1::android::Build>(wireBytes({0x48, 0x09}));
    EXPECT_EQ(toJson(android), R"({"status":9})");

    const auto xcode = decoded<v1::xcode::Build>(wireBytes({0x60, 0x0B}));  // error_code 11
    EXPECT_EQ(toJson(xcode), R"({"errorCode":11})");
    v1::xcode::Build back;
    ASSERT_TRUE(fromJson(toJson(xcode), back));
    EXPECT_EQ(static_cast<int>(back.error_code()), 11);
}

TEST(BuildRecordJson, XcodeRecordOfARunningBuild) {
    v1::xcode::Build build;
    build.set_build_id("0f8e");
    build.set_bundle_id("app.example");
    build.set_build_number("7");
    build.set_status(v1::xcode::BUILD_STATUS_BUILDING);
    build.set_created_at_ms(5);
    build.set_revision(1);
    build.set_configuration("Release");
    EXPECT_EQ(toJson(build), R"({"buildId":"0f8e","bundleId":"app.example","buildNumber":"7",)"
                             R"("status":"BUILD_STATUS_BUILDING","createdAtMs":"5","revision":"1",)"
                             R"("configuration":"Release"})");

    v1::xcode::Build byProtoName;
    ASSERT_TRUE(fromJson(R"({"build_id":"0f8e","bundle_id":"app.example"})", byProtoName));
    EXPECT_EQ(byProtoName.build_id(), "0f8e");
    EXPECT_EQ(byProtoName.bundle_id(), "app.example");
    v1::xcode::Build stranger;
    EXPECT_FALSE(fromJson(R"({"buildId":"0f8e","ipaPath":"/tmp/x.ipa"})", stranger));
}

TEST(BuildRecordJson, UnknownBinaryFieldsDoNotReachTheRecord) {
    const std::string withUnknown = wireBytes({0x0A, 0x01, 'b', 0xF8, 0x7F, 0x01});
    const auto build = decoded<v1::xcode::Build>(withUnknown);
    EXPECT_EQ(build.SerializeAsString(), withUnknown);
    EXPECT_EQ(toJson(build), R"({"buildId":"b"})");
}

}  // namespace
