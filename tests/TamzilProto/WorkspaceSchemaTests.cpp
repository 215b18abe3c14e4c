#include "tests/TamzilProto/SchemaSampler.hpp"

#include "tamzil/v1/environment/environment.pb.h"
#include "tamzil/v1/exec/exec.pb.h"
#include "tamzil/v1/fs/fs.pb.h"
#include "tamzil/v1/host_update/host_update.pb.h"
#include "tamzil/v1/project/project.pb.h"
#include "tamzil/v1/search/search.pb.h"
#include "tamzil/v1/system/system.pb.h"
#include "tamzil/v1/terminal/terminal.pb.h"

#include <gtest/gtest.h>

namespace {

using tamzil::testing::SchemaSampler;
using tamzil::testing::decoded;
using tamzil::testing::PackageShape;
using tamzil::testing::wireBytes;
namespace v1 = tamzil::v1;

TEST(WorkspaceSchema, EveryPackageHoldsItsTypesAndRoundTripsEveryFieldKind) {
    const std::vector<PackageShape> packages = {
        {v1::fs::WriteRequest::descriptor()->file(), "tamzil.v1.fs", 41, 0},
        {v1::search::SearchRequest::descriptor()->file(), "tamzil.v1.search", 6, 1},
        {v1::terminal::CreateRequest::descriptor()->file(), "tamzil.v1.terminal", 18, 0},
        {v1::exec::RunRequest::descriptor()->file(), "tamzil.v1.exec", 7, 0},
        {v1::environment::UpRequest::descriptor()->file(), "tamzil.v1.environment", 12, 0},
        {v1::project::ListRequest::descriptor()->file(), "tamzil.v1.project", 10, 0},
        {v1::system::PingRequest::descriptor()->file(), "tamzil.v1.system", 21, 1},
        {v1::host_update::CheckRequest::descriptor()->file(), "tamzil.v1.host_update", 4, 0},
    };
    for (const auto& package : packages) SchemaSampler::expectPackage(package);
}

TEST(WorkspaceSchema, OptionalCountsKeepPresenceApartFromZero) {
    v1::fs::LsItem file;
    file.set_path("a.txt");
    EXPECT_EQ(file.SerializeAsString(), wireBytes({0x0A, 0x05}) + "a.txt");
    EXPECT_FALSE(decoded<v1::fs::LsItem>(file.SerializeAsString()).has_child_count());

    v1::fs::LsItem emptyDirectory;
    emptyDirectory.set_child_count(0);
    EXPECT_EQ(emptyDirectory.SerializeAsString(), wireBytes({0x28, 0x00}));
    EXPECT_TRUE(decoded<v1::fs::LsItem>(wireBytes({0x28, 0x00})).has_child_count());

    v1::fs::BrowseEntry entry;
    EXPECT_EQ(entry.SerializeAsString(), "");
    entry.set_child_count(0);
    EXPECT_EQ(entry.SerializeAsString(), wireBytes({0x28, 0x00}));
    EXPECT_TRUE(decoded<v1::fs::BrowseEntry>(wireBytes({0x28, 0x00})).has_child_count());

    v1::system::CpuStats cpu;
    cpu.set_usage_percent(12.5);
    EXPECT_EQ(cpu.SerializeAsString(), wireBytes({0x09, 0, 0, 0, 0, 0, 0, 0x29, 0x40}));
    EXPECT_FALSE(decoded<v1::system::CpuStats>(cpu.SerializeAsString()).has_load_average_one());
    cpu.set_load_average_one(0.0);
    EXPECT_EQ(cpu.SerializeAsString().substr(9), wireBytes({0x11, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(decoded<v1::system::CpuStats>(cpu.SerializeAsString()).has_load_average_one());
    EXPECT_EQ(v1::system::CpuStats().SerializeAsString(), "");
}

TEST(WorkspaceSchema, PresentEmptyMessagesAreWrittenAndReadBackPresent) {
    v1::fs::PreviousResponse previous;
    EXPECT_EQ(previous.SerializeAsString(), "");
    previous.mutable_previous();
    EXPECT_EQ(previous.SerializeAsString(), wireBytes({0x12, 0x00}));
    const auto back = decoded<v1::fs::PreviousResponse>(wireBytes({0x12, 0x00}));
    EXPECT_TRUE(back.has_previous());
    EXPECT_FALSE(back.has_current());

    v1::terminal::ListRequest list;
    list.mutable_workspace();
    EXPECT_EQ(list.SerializeAsString(), wireBytes({0x0A, 0x00}));
    EXPECT_TRUE(decoded<v1::terminal::ListRequest>(wireBytes({0x0A, 0x00})).has_workspace());
    EXPECT_FALSE(decoded<v1::terminal::ListRequest>("").has_workspace());

    v1::search::MatchRange range;
    range.mutable_source();
    EXPECT_EQ(range.SerializeAsString(), wireBytes({0x0A, 0x00}));
    EXPECT_TRUE(decoded<v1::search::MatchRange>(wireBytes({0x0A, 0x00})).has_source());
    EXPECT_EQ(v1::search::Range().SerializeAsString(), "");
}

TEST(WorkspaceSchema, NegativeInt32IsTenByteVarint) {
    v1::fs::ReadRequest read;
    read.set_start_line(-1);
    EXPECT_EQ(read.SerializeAsString(), wireBytes({0x18}) + tamzil::testing::minusOneVarint);
    EXPECT_EQ(decoded<v1::fs::ReadRequest>(read.SerializeAsString()).start_line(), -1);

    v1::terminal::CreateRequest create;
    create.set_cols(-5);
    EXPECT_EQ(create.SerializeAsString().size(), 11u);
    EXPECT_EQ(decoded<v1::terminal::CreateRequest>(create.SerializeAsString()).cols(), -5);

    v1::exec::DoneEvent done;
    done.set_exit_code(-1);
    EXPECT_EQ(done.SerializeAsString(), wireBytes({0x18}) + tamzil::testing::minusOneVarint);

    v1::system::KillPortRequest kill;
    kill.set_port(-1);
    EXPECT_EQ(kill.SerializeAsString(), wireBytes({0x08}) + tamzil::testing::minusOneVarint);
}

TEST(WorkspaceSchema, OpenEnumsKeepUndeclaredNumbers) {
    v1::search::SearchRequest content;
    content.set_mode(v1::search::SearchRequest::CONTENT);
    EXPECT_EQ(content.SerializeAsString(), "");
    v1::search::SearchRequest byName;
    byName.set_mode(v1::search::SearchRequest::FILENAME);
    EXPECT_EQ(byName.SerializeAsString(), wireBytes({0x18, 0x01}));
    const auto seven = decoded<v1::search::SearchRequest>(wireBytes({0x18, 0x07}));
    EXPECT_EQ(static_cast<int>(seven.mode()), 7);
    EXPECT_TRUE(seven.GetReflection()->GetUnknownFields(seven).empty());
    EXPECT_EQ(seven.SerializeAsString(), wireBytes({0x18, 0x07}));

    v1::system::StatsSample sample;
    sample.set_thermal_state(v1::system::THERMAL_STATE_UNSPECIFIED);
    EXPECT_EQ(sample.SerializeAsString(), "");
    sample.set_thermal_state(v1::system::THERMAL_STATE_SERIOUS);
    EXPECT_EQ(sample.SerializeAsString(), wireBytes({0x30, 0x03}));
    const auto nine = decoded<v1::system::StatsSample>(wireBytes({0x30, 0x09}));
    EXPECT_EQ(static_cast<int>(nine.thermal_state()), 9);
    EXPECT_EQ(nine.SerializeAsString(), wireBytes({0x30, 0x09}));
}

TEST(WorkspaceSchema, RepeatedNumbersArePackedAndAcceptedUnpacked) {
    v1::system::KillPortResponse killed;
    killed.add_killed_pids(101);
    killed.add_killed_pids(102);
    EXPECT_EQ(killed.SerializeAsString(), wireBytes({0x0A, 0x02, 0x65, 0x66}));
    const auto unpacked = decoded<v1::system::KillPortResponse>(wireBytes({0x08, 0x65, 0x08, 0x66}));
    ASSERT_EQ(unpacked.killed_pids_size(), 2);
    EXPECT_EQ(unpacked.killed_pids(1), 102);

    v1::project::Project project;
    project.add_ports(80);
    project.add_ports(443);
    EXPECT_EQ(project.SerializeAsString(), wireBytes({0x2A, 0x03, 0x50, 0xBB, 0x03}));
    const auto ports = decoded<v1::project::Project>(wireBytes({0x28, 0x50, 0x28, 0xBB, 0x03}));
    EXPECT_EQ(std::vector<int>(ports.ports().begin(), ports.ports().end()), (std::vector<int>{80, 443}));
}

TEST(WorkspaceSchema, ReservedNumbersStayUnknownAndClosedToNewFields) {
    v1::environment::StopAllResponse stopAll;
    stopAll.mutable_status();
    EXPECT_EQ(stopAll.SerializeAsString(), wireBytes({0x0A, 0x00}));
    v1::environment::UpResponse up;
    up.mutable_status();
    EXPECT_EQ(up.SerializeAsString(), wireBytes({0x12, 0x00}));

    const auto misread = decoded<v1::environment::UpResponse>(stopAll.SerializeAsString());
    EXPECT_FALSE(misread.has_status());
    EXPECT_EQ(misread.SerializeAsString(), wireBytes({0x0A, 0x00}));

    for (const auto* reply : {v1::environment::UpResponse::descriptor(), v1::environment::StopResponse::descriptor(),
                              v1::environment::StatusResponse::descriptor()})
        EXPECT_TRUE(reply->IsReservedNumber(1)) << reply->full_name();
    EXPECT_FALSE(v1::environment::StopAllResponse::descriptor()->IsReservedNumber(1));

    const auto* routes = v1::project::RoutesResponse::descriptor();
    EXPECT_TRUE(routes->IsReservedNumber(2));
    EXPECT_TRUE(routes->IsReservedName("routes"));
    const std::string withField2 = wireBytes({0x0A, 0x04}) + "Hono" + wireBytes({0x12, 0x01, 0x78});
    const auto kept = decoded<v1::project::RoutesResponse>(withField2);
    EXPECT_EQ(kept.framework(), "Hono");
    EXPECT_EQ(kept.SerializeAsString(), withField2);
}

TEST(WorkspaceSchema, RunAndStartRequestsShareOneWireForm) {
    v1::exec::RunRequest run;
    run.mutable_workspace()->set_cwd("/work/app");
    run.set_command("make test");
    run.set_cwd("src");
    run.set_timeout_ms(120000);
    const auto start = decoded<v1::exec::StartRequest>(run.SerializeAsString());
    EXPECT_EQ(start.workspace().cwd(), "/work/app");
    EXPECT_EQ(start.command(), "make test");
    EXPECT_EQ(start.cwd(), "src");
    EXPECT_EQ(start.timeout_ms(), 120000);
    EXPECT_TRUE(start.GetReflection()->GetUnknownFields(start).empty());
    EXPECT_EQ(start.SerializeAsString(), run.SerializeAsString());
}

TEST(WorkspaceSchema, FixedReplyBytes) {
    struct Case {
        std::string name;
        std::string encoded;
        std::string expected;
    };
    v1::terminal::CloseResponse closed;
    closed.set_closed(true);
    v1::system::StatsSubscribeResponse lease;
    lease.set_lease_ttl_ms(60000);
    lease.set_sample_interval_ms(1000);
    v1::host_update::CheckResponse noUpdate;
    noUpdate.set_configured(true);
    v1::host_update::InstallResponse notSetUp;
    notSetUp.set_error("This Host build can't check for updates.");
    v1::environment::EnvironmentStatus fresh;
    fresh.set_server_now_ms(1);
    v1::fs::SqlResponse noRows;
    noRows.set_rows_json("[]");
    noRows.add_columns("path");

    const std::vector<Case> cases = {
        {"close", closed.SerializeAsString(), wireBytes({0x08, 0x01})},
        {"closed false", v1::terminal::CloseResponse().SerializeAsString(), ""},
        {"stats lease", lease.SerializeAsString(), wireBytes({0x10, 0xE0, 0xD4, 0x03, 0x18, 0xE8, 0x07})},
        {"check without update", noUpdate.SerializeAsString(), wireBytes({0x08, 0x01})},
        {"install not set up", notSetUp.SerializeAsString(),
         wireBytes({0x12, 40}) + "This Host build can't check for updates."},
        {"fresh environment", fresh.SerializeAsString(), wireBytes({0x28, 0x01})},
        {"sql without rows", noRows.SerializeAsString(), wireBytes({0x12, 0x02}) + "[]" + wireBytes({0x22, 0x04}) + "path"},
        {"watch stop unknown", v1::fs::WatchStopResponse().SerializeAsString(), ""},
    };
    for (const auto& c : cases) EXPECT_EQ(c.encoded, c.expected) << c.name;
}

TEST(WorkspaceSchema, MapEntriesAndRawBytesSurvive) {
    v1::terminal::ProxyFetchRequest fetch;
    (*fetch.mutable_headers())["Accept"] = "text/html";
    (*fetch.mutable_headers())["X-Empty"] = "";
    const auto back = decoded<v1::terminal::ProxyFetchRequest>(fetch.SerializeAsString());
    ASSERT_EQ(back.headers().size(), 2u);
    EXPECT_EQ(back.headers().at("X-Empty"), "");

    // A later entry for the same key wins.
    const std::string twice = wireBytes({0x1A, 0x06, 0x0A, 0x01}) + "k" + wireBytes({0x12, 0x01}) + "1" +
                              wireBytes({0x1A, 0x06, 0x0A, 0x01}) + "k" + wireBytes({0x12, 0x01}) + "2";
    EXPECT_EQ(decoded<v1::terminal::ProxyFetchRequest>(twice).headers().at("k"), "2");

    v1::terminal::InputRequest input;
    input.set_data(std::string("\x00\x1B[A\xFF\xC3", 6));
    EXPECT_EQ(decoded<v1::terminal::InputRequest>(input.SerializeAsString()).data(), input.data());

    // A string field whose bytes are not UTF-8 fails the whole decode.
    try {
        decoded<v1::terminal::RenameRequest>(wireBytes({0x12, 0x01, 0xFF}));
        ADD_FAILURE() << "decoded a name that is not UTF-8";
    } catch (const tamzil::proto::DecodeError& error) {
        EXPECT_EQ(error.failure(), tamzil::proto::DecodeFailure::invalidUtf8);
    }
}

TEST(WorkspaceSchema, RecursiveListingsNestAtEveryLevel) {
    v1::fs::LsResponse listing;
    v1::fs::LsItem* level = listing.add_items();
    for (int depth = 0; depth < 20; ++depth) {
        level->set_name("d" + std::to_string(depth));
        level = level->add_children();
    }
    level->set_child_count(0);
    const auto back = decoded<v1::fs::LsResponse>(listing.SerializeAsString());
    const v1::fs::LsItem* walk = &back.items(0);
    for (int depth = 0; depth < 20; ++depth) {
        EXPECT_EQ(walk->name(), "d" + std::to_string(depth));
        ASSERT_EQ(walk->children_size(), 1);
        walk = &walk->children(0);
    }
    EXPECT_TRUE(walk->has_child_count());
}

}  // namespace
