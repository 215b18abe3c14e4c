// A terminal registry and family over real PTYs, with a recording bus and a recording sleep assertion.
#pragma once

#include "Platform/SystemLog/CapturingSystemLog.hpp"
#include "Tamzil_Host/HostServices/RemoteLogger.hpp"
#include "Tamzil_Host/HostServices/SleepAssertion.hpp"
#include "Tamzil_Host/Terminals/TerminalManager.hpp"
#include "Tamzil_Host/Terminals/TerminalSessionRegistry.hpp"
#include "tests/Tamzil_Host/Terminals/RecordingPublishing.hpp"
#include "tests/Tamzil_Host/Terminals/TerminalRegistryWithShellEnds.hpp"
#include "tests/support/IoThread.hpp"
#include "tests/support/TemporaryDirectory.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>

namespace tamzil::testing {

class TerminalFixture : public ::testing::Test {
protected:
    TerminalFixture() {
        ::setenv("HOME", home.path().c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
        ::setenv("SHELL", "/bin/bash", 1);
        root = std::filesystem::canonical(workspaceFolder.path()).string();
        workspace.set_cwd(root);
        host::TerminalListAudience audience;
        audience.watchingDeviceIds = [](const v1::Workspace&) { return std::vector<std::string>{"watcher"}; };
        audience.signedInUserId = [this]() -> std::optional<std::string> {
            if (signedIn) return std::string("user1");
            return std::nullopt;
        };
        audience.trustedDeviceIds = [](const std::string& user) {
            return user == "user1" ? std::vector<std::string>{"phoneA", "watcher"} : std::vector<std::string>{};
        };
        audience.hostDeviceId = "host-device";
        host::TerminalSessionRegistry::Hooks hooks;
        hooks.managedIdForSession = [this](const std::string& id) -> std::optional<std::string> {
            if (id == managedSession) return std::string("environment:/w:web");
            return std::nullopt;
        };
        hooks.sessionExited = [this](const std::string& id) {
            std::lock_guard guard(exitedMutex);
            exited.push_back(id);
        };
        registryDependencies.emplace(host::TerminalSessionRegistry::Dependencies{
            io.executor(), publishing, sleepAssertion, logger, audience, host::ShellStartupFiles(home.path()), hooks});
        remakeRegistry();
    }

    // A registry (and manager) anew, with the fixture's dependencies (and shell ends) as they now stand.
    void remakeRegistry() {
        if (openShellEnd) registry = TerminalRegistryWithShellEnds::make(*registryDependencies, openShellEnd);
        else registry = host::TerminalSessionRegistry::make(*registryDependencies);
        manager = std::make_shared<host::TerminalManager>(registry, logger);
    }

    ~TerminalFixture() override {
        if (registry) registry->closeAll();
        waitForNoHolds();
        // Stop the loop while the logger and the recorders its tasks use still exist.
        ioThread.reset();
    }

    bool waitForNoHolds(std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
        const auto end = std::chrono::steady_clock::now() + deadline;
        while (std::chrono::steady_clock::now() < end) {
            if (sleepAssertion.holds().empty()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    v1::terminal::CreateRequest createRequest(std::string cwd = {}) const {
        v1::terminal::CreateRequest request;
        *request.mutable_workspace() = workspace;
        request.set_cwd(std::move(cwd));
        return request;
    }

    std::string create(std::optional<std::string> subject = std::nullopt, const std::string& room = "user1.phone") {
        std::optional<host::TerminalStreamBinding> binding;
        if (subject) binding = host::TerminalStreamBinding{*subject, "user1"};
        return manager->createSession(createRequest(), room, binding).session_id();
    }

    void type(const std::string& sessionId, const std::string& text) {
        v1::terminal::InputRequest request;
        request.set_session_id(sessionId);
        request.set_data(text);
        manager->input(request);
    }

    // The output bytes published on a subject so far, checking that chunk offsets join up: from the
    // session's first byte, or, for a binding attached later, from its first chunk's offset.
    static std::string streamed(const std::vector<PublishedItem>& items, const std::string& subject,
                                bool fromTheFirstByte = true) {
        std::string bytes;
        std::optional<std::size_t> start;
        if (fromTheFirstByte) start = 0;
        for (const auto& item : items) {
            if (item.kind != "stream" || item.subject != subject || item.headers.count("X-Exit-Code")) continue;
            if (!start) start = std::stoul(item.headers.at("X-Offset"));
            EXPECT_EQ(item.headers.at("X-Offset"), std::to_string(*start + bytes.size()));
            bytes += item.payload;
        }
        return bytes;
    }

    // What a device bound by a later attach holds: the attach's replay tail, then the streamed bytes
    // past it. Its first chunk may begin below the snapshot (output still pending at the attach,
    // which the tail already holds) but never past it, and its chunks join up from there.
    static std::string replayedAndStreamed(const std::vector<PublishedItem>& items, const std::string& subject,
                                           const host::TerminalSessionRegistry::Attachment& attachment) {
        std::string bytes = attachment.replayTail;
        std::int64_t held = attachment.offsetSnapshot;
        std::optional<std::int64_t> chunkEnd;
        for (const auto& item : items) {
            if (item.kind != "stream" || item.subject != subject || item.headers.count("X-Exit-Code")) continue;
            const auto offset = std::stoll(item.headers.at("X-Offset"));
            if (chunkEnd) EXPECT_EQ(offset, *chunkEnd);
            else EXPECT_LE(offset, attachment.offsetSnapshot) << "a gap between the replay tail and the stream";
            chunkEnd = offset + static_cast<std::int64_t>(item.payload.size());
            if (*chunkEnd <= held) continue;
            bytes += item.payload.substr(static_cast<std::size_t>(std::max<std::int64_t>(held - offset, 0)));
            held = *chunkEnd;
        }
        return bytes;
    }

    static const PublishedItem* exitReport(const std::vector<PublishedItem>& items, const std::string& subject) {
        for (const auto& item : items)
            if (item.kind == "stream" && item.subject == subject && item.headers.count("X-Exit-Code")) return &item;
        return nullptr;
    }

    bool waitForOutput(const std::string& subject, const std::string& text) {
        return publishing->waitFor([&](const auto& items) { return streamed(items, subject).find(text) != std::string::npos; });
    }

    TemporaryDirectory home;
    TemporaryDirectory workspaceFolder;
    std::string root;
    v1::Workspace workspace;
    std::unique_ptr<IoThread> ioThread = std::make_unique<IoThread>();
    IoThread& io = *ioThread;
    std::shared_ptr<platform::CapturingSystemLog> log = std::make_shared<platform::CapturingSystemLog>();
    host::RemoteLogger logger{log};
    host::SleepAssertion sleepAssertion{std::make_unique<platform::RecordingIdleInhibitor>(), logger, {}};
    std::shared_ptr<RecordingPublishing> publishing = std::make_shared<RecordingPublishing>();
    bool signedIn = true;
    std::string managedSession;
    std::mutex exitedMutex;
    std::vector<std::string> exited;
    std::optional<host::TerminalSessionRegistry::Dependencies> registryDependencies;
    // When set, stands for each shell's pidfd.
    TerminalRegistryWithShellEnds::OpenShellEnd openShellEnd;
    std::shared_ptr<host::TerminalSessionRegistry> registry;
    std::shared_ptr<host::TerminalManager> manager;
};

}  // namespace tamzil::testing
