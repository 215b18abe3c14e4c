// The libsecret schema of generic passwords shared by the keychain and the generic-password search.
#include "Platform/Keychain/SecretServiceSchema.hpp"

#include <cstdlib>

namespace tamzil::platform {

const SecretSchema* genericPasswordSchema() {
    static const SecretSchema value = {
        "app.tamzil.Tamzil-Host.GenericPassword",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &value;
}

bool sessionBusAddressKnown() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    return address != nullptr && *address != '\0';
}

}  // namespace tamzil::platform
