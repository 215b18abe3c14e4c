// A temporary home folder for agent tests: fake programs, auth files and the environment that finds them.
#pragma once

#include "Tamzil_Host/Processes/ChildProcessEnvironment.hpp"
#include "tests/support/TemporaryDirectory.hpp"

#include <filesystem>
#include <string>

namespace tamzil::testing {

class AgentHomeFolder {
public:
    AgentHomeFolder();

    const std::filesystem::path& path() const { return folder_.path(); }
    // What the host's children get with this folder as HOME: ~/.local/bin leads PATH.
    host::EnvironmentMap childEnvironment() const;

    // An executable shell script at the path below home.
    std::filesystem::path writeProgram(const std::string& relative, const std::string& body = "exit 0\n") const;
    // The text of a file below home; empty when there is none.
    std::string readFile(const std::string& relative) const;
    // A file of the given text below home, its folders made.
    std::filesystem::path writeFile(const std::string& relative, const std::string& text) const;

    // ~/.local/bin/codex: the fake app-server of fake-codex-app-server.sh.
    void installFakeCodex() const;
    // ~/.local/bin/cursor-agent: the fake Agent Client Protocol agent of fake-cursor-agent.js.
    void installFakeCursorAgent() const;
    // ~/.local/bin/codex: a link to the real Codex program; false when it is not installed.
    bool installRealCodex() const;

    // The folder of the agents' real programs that scripts/test.sh installs
    // ($TAMZIL_TEST_PROGRAMS_DIR, else tamzil-test-programs in the cache folder).
    static std::filesystem::path realProgramsBin();

private:
    TemporaryDirectory folder_;
};

}  // namespace tamzil::testing
