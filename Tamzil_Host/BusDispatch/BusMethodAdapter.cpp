// Out-of-line pieces of the method adapter.
#include "Tamzil_Host/BusDispatch/BusMethodAdapter.hpp"

namespace tamzil::host::detail {

void throwEncodingFailure(const std::string& typeName) {
    throw std::runtime_error("failed to encode " + typeName);
}

}  // namespace tamzil::host::detail
