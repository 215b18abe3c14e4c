// Which resolved addresses a local exchange may connect to: loopback and private ranges only.
#pragma once

#include <boost/asio/ip/address.hpp>

namespace tamzil::host {

class PreviewAddressRule {
public:
    // 127/8, ::1, 10/8, 172.16/12, 192.168/16 and fc00::/7 (also as IPv4-mapped addresses).
    static bool allows(const boost::asio::ip::address& address);
};

}  // namespace tamzil::host
