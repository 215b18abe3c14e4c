// Keeps preview exchanges on this host and its private network, checked on the resolved address.
#include "Tamzil_Host/Preview/PreviewAddressRule.hpp"

namespace tamzil::host {

namespace {

bool previewAllowsV4(const boost::asio::ip::address_v4& address) {
    const auto bytes = address.to_bytes();
    return bytes[0] == 127 || bytes[0] == 10 || (bytes[0] == 172 && (bytes[1] & 0xF0) == 16) ||
           (bytes[0] == 192 && bytes[1] == 168);
}

}  // namespace

bool PreviewAddressRule::allows(const boost::asio::ip::address& address) {
    if (address.is_v4()) return previewAllowsV4(address.to_v4());
    const auto v6 = address.to_v6();
    if (v6.is_v4_mapped()) return previewAllowsV4(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6));
    return v6.is_loopback() || (v6.to_bytes()[0] & 0xFE) == 0xFC;
}

}  // namespace tamzil::host
