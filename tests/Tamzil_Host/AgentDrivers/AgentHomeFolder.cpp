// AgentHomeFolder: a home folder of fakes.
#include "tests/Tamzil_Host/AgentDrivers/AgentHomeFolder.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tamzil::testing {

AgentHomeFolder::AgentHomeFolder() { std::filesystem::create_directories(path() / ".local/bin"); }

host::EnvironmentMap AgentHomeFolder::childEnvironment() const {
    return host::childProcessEnvironment({{"HOME", path().string()}, {"PATH", "/usr/bin:/bin"}}, path().string());
}

std::filesystem::path AgentHomeFolder::writeProgram(const std::string& relative, const std::string& body) const {
    const auto program = writeFile(relative, "#!/bin/sh\n" + body);
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    return program;
}

std::string AgentHomeFolder::readFile(const std::string& relative) const {
    std::ifstream in(path() / relative, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::filesystem::path AgentHomeFolder::writeFile(const std::string& relative, const std::string& text) const {
    const auto file = path() / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    return file;
}

void AgentHomeFolder::installFakeCodex() const {
    const auto codex = path() / ".local/bin/codex";
    std::filesystem::remove(codex);
    std::filesystem::copy_file(TAMZIL_FAKE_CODEX_APP_SERVER, codex);
    std::filesystem::permissions(codex, std::filesystem::perms::owner_all);
}

void AgentHomeFolder::installFakeCursorAgent() const {
    const auto agent = path() / ".local/bin/cursor-agent";
    std::filesystem::remove(agent);
    std::filesystem::copy_file(TAMZIL_FAKE_CURSOR_AGENT, agent);
    std::filesystem::permissions(agent, std::filesystem::perms::owner_all);
}

bool AgentHomeFolder::installRealCodex() const {
    const auto real = realProgramsBin() / "codex";
    if (!std::filesystem::exists(real)) return false;
    const auto codex = path() / ".local/bin/codex";
    std::filesystem::remove(codex);
    std::filesystem::create_symlink(real, codex);
    return true;
}

std::filesystem::path AgentHomeFolder::realProgramsBin() {
    std::filesystem::path folder;
    if (const char* programs = std::getenv("TAMZIL_TEST_PROGRAMS_DIR"); programs != nullptr && *programs != '\0')
        folder = programs;
    else if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache != nullptr && *cache == '/')
        folder = std::filesystem::path(cache) / "tamzil-test-programs";
    else
        folder = std::filesystem::path(std::getenv("HOME") != nullptr ? std::getenv("HOME") : "/") /
                 ".cache/tamzil-test-programs";
    return folder / "node_modules/.bin";
}

}  // namespace tamzil::testing
