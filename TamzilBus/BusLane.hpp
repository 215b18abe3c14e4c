#pragma once

namespace tamzil::bus {

// The input on which an RPC call arrived. Never travels on the wire.
enum class BusLane { client, service, loopback };

}  // namespace tamzil::bus
