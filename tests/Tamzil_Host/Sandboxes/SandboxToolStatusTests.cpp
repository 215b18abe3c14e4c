// The tool found through a login zsh, install and system status, and the once-only installer.
#include "tests/Tamzil_Host/Sandboxes/SandboxServiceFixture.hpp"

#include <filesystem>
#include <fstream>

namespace tamzil::host::testing {
namespace {

namespace sandbox = v1::apple_sandbox;

class SandboxToolStatus : public SandboxServiceFixture {};

TEST_F(SandboxToolStatus, InstallStatusNamesTheToolAndItsVersion) {
    makeService();
    const auto reply = call<sandbox::InstallStatusResponse>("install_status", sandbox::InstallStatusRequest(), false);
    EXPECT_TRUE(reply.installed());
    EXPECT_EQ(reply.path(), (home.root() / "bin" / "container").string());
    EXPECT_EQ(reply.version(), "container CLI version 0.5.0 (build: release)");
    const auto calls = home.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], std::vector<std::string>{"--version"});

    home.can("version", "stderr", "unknown option\n");
    home.can("version", "exit", "1");
    EXPECT_EQ(failure("install_status", ""), "INTERNAL: container --version exited with code 1: unknown option");
}

TEST_F(SandboxToolStatus, SystemStatusListsContainersEvenWhenTheStartFails) {
    makeService();
    home.can("system-start", "exit", "1");
    home.can("list", "stdout", "  [{\"id\":\"c\"}]\n");
    home.can("list", "exit", "0");
    const auto reply = call<sandbox::SystemStatusResponse>("system_status", sandbox::SystemStatusRequest(), false);
    EXPECT_TRUE(reply.running());
    EXPECT_EQ(reply.status_json(), "[{\"id\":\"c\"}]");
    const auto calls = home.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], (std::vector<std::string>{"system", "start"}));
    EXPECT_EQ(calls[1], (std::vector<std::string>{"list", "--format", "json"}));

    home.can("list", "stderr", "apiserver is not running");
    home.can("list", "exit", "2");
    EXPECT_EQ(failure("system_status", ""), "UNAVAILABLE: container list exited with code 2: apiserver is not running");
}

TEST_F(SandboxToolStatus, AMissingToolAnswersTheInstallerSentence) {
    makeService(false);
    const std::string failed = std::string("UNAVAILABLE: ") + ContainerInstaller::downloadFailedText();
    EXPECT_EQ(failure("install_status", ""), failed);
    // A failed download lets the next request try again.
    EXPECT_EQ(failure("install_status", ""), failed);
    EXPECT_NE(failed.find("README.md"), std::string::npos);
    // The section the sentence names is a heading of the README.
    const std::string place = ContainerInstaller::manualInstallPlace;
    const auto open = place.find('"');
    const auto section = place.substr(open + 1, place.find('"', open + 1) - open - 1);
    // The shim lies in the project's Tamzil_Host/Sandboxes folder.
    const auto readmePath = std::filesystem::path(TAMZIL_PODMAN_SHIM).parent_path().parent_path().parent_path() / "README.md";
    std::ifstream readme(readmePath);
    ASSERT_TRUE(readme) << readmePath;
    bool named = false;
    for (std::string line; std::getline(readme, line);)
        if (line.starts_with("#") && line.substr(line.find_first_not_of("# ")) == section) named = true;
    EXPECT_TRUE(named) << section;
    EXPECT_EQ(failure("system_status", ""), "UNAVAILABLE: Apple container CLI is not installed or not on PATH");
    EXPECT_EQ(failure("image_status", ""), "UNAVAILABLE: Apple container CLI is not installed or not on PATH");
}

TEST_F(SandboxToolStatus, AnInstallerIsOpenedOncePerRun) {
    const auto opened = std::make_shared<ScriptedInstallerPackage>(true);
    makeService(false, opened);
    EXPECT_EQ(failure("install_status", ""), std::string("UNAVAILABLE: ") + ContainerInstaller::openingText);
    EXPECT_EQ(failure("install_status", ""), std::string("UNAVAILABLE: ") + ContainerInstaller::alreadyOpenText);
    EXPECT_EQ(opened->calls.load(), 1);
}

TEST_F(SandboxToolStatus, TheInstallerAddressIsTheFirstMatchingAsset) {
    makeService();
    ContainerInstaller installer(service->tool(), "file://" + (home.root() / "release.json").string(), nullptr);
    struct Case {
        const char* release;
        std::optional<std::string> url;
    };
    const std::vector<Case> cases = {
        {R"({"assets":[{"name":"container-0.5.0-installer-unsigned.pkg","browser_download_url":"u0"},
                       {"name":"Container-0.5.0-Installer-Signed.pkg","browser_download_url":"u1"},
                       {"name":"container-0.6.0-installer-signed.pkg","browser_download_url":"u2"}]})",
         "u1"},
        {R"({"assets":[{"name":"container-1-installer-signed.pkg"},
                       {"name":"container-2-installer-signed.pkg","browser_download_url":"u2"}]})",
         "u2"},
        {R"({"name":"no assets"})", std::nullopt},
        {R"([1,2])", std::nullopt},
        {"not json", std::nullopt},
    };
    for (const auto& c : cases) {
        std::ofstream(home.root() / "release.json", std::ios::trunc) << c.release;
        EXPECT_EQ(io.run(installer.resolveInstallerURL()), c.url) << c.release;
    }
    std::filesystem::remove(home.root() / "release.json");
    EXPECT_EQ(io.run(installer.resolveInstallerURL()), std::nullopt);
}

}  // namespace
}  // namespace tamzil::host::testing
