#include "Tamzil_Host/HostServices/RandomIdentifier.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace tamzil::host {

std::string randomUuidText() {
    thread_local boost::uuids::random_generator generator;
    return boost::uuids::to_string(generator());
}

}  // namespace tamzil::host
