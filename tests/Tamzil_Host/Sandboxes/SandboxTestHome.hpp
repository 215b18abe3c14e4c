// A temporary home whose login zsh finds a fake `container` tool, with its recorded calls,
// canned answers, a sandbox tarball, a bare repository and the service's settings.
#pragma once

#include "Tamzil_Host/Sandboxes/SandboxSettings.hpp"
#include "tests/support/TemporaryDirectory.hpp"

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace tamzil::host::testing {

class SandboxTestHome {
public:
    SandboxTestHome();
    ~SandboxTestHome();
    SandboxTestHome(const SandboxTestHome&) = delete;
    SandboxTestHome& operator=(const SandboxTestHome&) = delete;

    const std::filesystem::path& root() const { return folder_.path(); }
    std::filesystem::path home() const { return root() / "home"; }
    std::filesystem::path state() const { return root() / "container-state"; }
    std::filesystem::path share() const { return root() / "share"; }
    std::filesystem::path privateFolders() const { return root() / "private"; }

    // Settings whose tools run with this home; without the tool, its login shell finds none.
    SandboxSettings settings(RemoteLogger* logger, bool withTool = true) const;
    // The host variables the settings report (unset ones are absent).
    std::map<std::string, std::string> hostVariables;
    std::string busUrl = "tls://bus.example.test:4222";

    // Every argument list the fake tool was called with, in order.
    std::vector<std::vector<std::string>> calls() const;
    std::vector<std::vector<std::string>> callsOf(const std::string& first) const;
    // A canned answer of one command: name is "version", "build", "run", "inspect", ...; part is
    // "stdout", "stderr", "exit" or "delay".
    void can(const std::string& name, const std::string& part, const std::string& text) const;
    void addImage(const std::string& image) const;
    bool containerExists(const std::string& name) const;
    std::string containerFile(const std::string& name, const std::string& file) const;
    // A file of the container's scratch root, e.g. "/tmp/pnpm.log".
    std::string insideContainer(const std::string& name, const std::string& path) const;

    // A tarball whose server.mjs prints its ready line after the delay (never when negative).
    std::filesystem::path makeTarball(int readyDelayMs) const;
    // share/repo.git with a branch "main" holding a package.json; its address inside the container.
    std::string makeRepository() const;
    // True when the fake can run scripts in a scratch root here (root, or user namespaces).
    static bool scratchRootWorks();

private:
    void writeFile(const std::filesystem::path& path, const std::string& text) const;

    tamzil::testing::TemporaryDirectory folder_;
};

}  // namespace tamzil::host::testing
