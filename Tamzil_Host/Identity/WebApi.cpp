#include "Tamzil_Host/Identity/WebApi.hpp"

#ifndef TAMZIL_WEB_API_BASE_URL
#define TAMZIL_WEB_API_BASE_URL ""
#endif

namespace tamzil::identity {

std::string_view WebApi::configuredBaseAddress() { return TAMZIL_WEB_API_BASE_URL; }

std::string WebApi::url(std::string_view baseAddress, std::string_view path) {
    while (!baseAddress.empty() && baseAddress.back() == '/') baseAddress.remove_suffix(1);
    return std::string(baseAddress) + std::string(path);
}

}  // namespace tamzil::identity
