// AgentHomeFolder: a home folder of fakes.
#include "tests/Tamzil_Host/Agents/Credentials/AgentHomeFolder.hpp"

#include <fstream>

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

std::filesystem::path AgentHomeFolder::writeFile(const std::string& relative, const std::string& text) const {
    const auto file = path() / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    return file;
}

}  // namespace tamzil::testing
