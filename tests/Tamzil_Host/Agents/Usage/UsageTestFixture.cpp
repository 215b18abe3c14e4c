// The usage suite's fixture: nothing it builds reaches the real home, keychain or network.
#include "tests/Tamzil_Host/Agents/Usage/UsageTestFixture.hpp"

#include <fstream>

namespace tamzil::testing {

UsageTestFixture::UsageTestFixture() = default;

UsageTestFixture::~UsageTestFixture() {
    io.settle();
    blocking.join();
}

agents::AgentUsageService::Dependencies UsageTestFixture::dependencies() {
    agents::AgentUsageService::Dependencies dependencies;
    dependencies.blocking = blocking.get_executor();
    dependencies.https = std::make_shared<platform::HttpsClient>(io.executor(), platform::HttpsClient::Trust{server.certificate()});
    const std::string base = server.url("");
    dependencies.addresses = {base, base, base};
    dependencies.home = home.path();
    dependencies.now = [this] { return now(); };
    dependencies.environmentValue = [this](const char* name) -> std::optional<std::string> {
        std::lock_guard lock(mutex_);
        const auto found = environment_.find(name);
        if (found == environment_.end()) return std::nullopt;
        return found->second;
    };
    dependencies.githubToolPaths = {};
    // No app-server: the Codex record comes from the home's session logs unless a test gives one.
    dependencies.codexAppServer = nullptr;
    dependencies.childEnvironment = [this] { return host::EnvironmentMap{{"HOME", home.path().string()}, {"PATH", "/usr/bin:/bin"}}; };
    dependencies.genericPassword = [this](std::string service, std::string account) {
        std::lock_guard lock(mutex_);
        const auto found = genericPasswords_.find({service, account});
        return UsageTestFixture::answer(found == genericPasswords_.end() ? std::nullopt : std::optional(found->second));
    };
    dependencies.keychainPassword = [this](std::string service) {
        std::lock_guard lock(mutex_);
        const auto found = userPasswords_.find(service);
        return UsageTestFixture::answer(found == userPasswords_.end() ? std::nullopt : std::optional(found->second));
    };
    return dependencies;
}

std::shared_ptr<agents::AgentUsageService> UsageTestFixture::makeService() { return agents::AgentUsageService::create(dependencies()); }

void UsageTestFixture::writeHomeFile(const std::string& relative, const std::string& text) {
    const auto path = home.path() / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

void UsageTestFixture::setEnvironment(const std::string& name, const std::string& value) {
    std::lock_guard lock(mutex_);
    environment_[name] = value;
}

void UsageTestFixture::setGenericPassword(const std::string& service, const std::string& account, const std::string& password) {
    std::lock_guard lock(mutex_);
    genericPasswords_[{service, account}] = password;
}

void UsageTestFixture::setUserPassword(const std::string& service, const std::string& password) {
    std::lock_guard lock(mutex_);
    userPasswords_[service] = password;
}

}  // namespace tamzil::testing
