// Build index items: the durable device-queue item that tells a phone of a build record's change.
#pragma once

#include "Tamzil_Host/AppBuilds/BuildLogStream.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

namespace tamzil::host {

// Hands the encoded index event to the device queue of the device under the
// coalescing key "<item>.<build id>"; nothing without a device or a payload.
boost::asio::awaitable<void> publishBuildIndexItem(BuildEventTarget target, std::optional<std::string> device,
                                                   std::string item, std::string buildId, std::string payload);

}  // namespace tamzil::host
