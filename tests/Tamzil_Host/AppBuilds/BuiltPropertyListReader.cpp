// The path of the build's tamzil-plist-reader, compiled into this one file.
#include "tests/Tamzil_Host/AppBuilds/BuiltPropertyListReader.hpp"

namespace tamzil::host::testing {

std::filesystem::path builtPropertyListReader() { return TAMZIL_PLIST_READER_BUILT; }

}  // namespace tamzil::host::testing
