// Fixture helpers of the project and search suites.
#include "tests/Tamzil_Host/Project/ProjectFixtures.hpp"

#include <fstream>

namespace tamzil::project::testing {

void writeFile(const std::filesystem::path& root, const std::string& relative, std::string_view contents) {
    const auto path = root / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
}

ProjectTest::ProjectTest() = default;

ProjectTest::~ProjectTest() {
    pool.join();
}

}  // namespace tamzil::project::testing
