// host_update.check and host_update.install over the software update service.
#include "Tamzil_Host/HostBus/HostUpdateFamily.hpp"

#include "Tamzil_Host/HostServices/SoftwareUpdateService.hpp"
#include "tamzil/v1/host_update/host_update.pb.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tamzil::host {

namespace asio = boost::asio;
namespace update = v1::host_update;

namespace {

bus::BusRpcReply encoded(const google::protobuf::Message& message) {
    bus::BusRpcReply reply;
    if (!message.SerializeToString(&reply.payload)) throw std::runtime_error("failed to encode " + message.GetTypeName());
    return reply;
}

asio::awaitable<bus::BusRpcReply> check(SoftwareUpdateService* updates) {
    const auto result = co_await updates->check();
    update::CheckResponse response;
    response.set_configured(result.configured);
    response.set_available(result.available);
    response.set_version(result.version);
    response.set_build(result.build);
    response.set_error(result.error);
    co_return encoded(response);
}

asio::awaitable<bus::BusRpcReply> install(SoftwareUpdateService* updates) {
    const auto result = updates->install();
    update::InstallResponse response;
    response.set_started(result.started);
    response.set_error(result.error);
    co_return encoded(response);
}

}  // namespace

std::unique_ptr<BusMethodTable> makeHostUpdateMethodTable(SoftwareUpdateService& updates) {
    auto table = std::make_unique<BusMethodTable>();
    (*table)["check"] = [service = &updates](std::string, bus::BusRequestContext, std::string) { return check(service); };
    (*table)["install"] = [service = &updates](std::string, bus::BusRequestContext, std::string) {
        return install(service);
    };
    return table;
}

}  // namespace tamzil::host
