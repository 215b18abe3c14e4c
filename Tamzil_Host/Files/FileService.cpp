// FileService: the fs method table, each row on the blocking executor (small reads in place), and the extra rows of other services.
#include "Tamzil_Host/Files/FileService.hpp"

#include "Platform/SystemLog/SystemLog.hpp"
#include "Tamzil_Host/BusDispatch/BrokerError.hpp"
#include "Tamzil_Host/BusDispatch/BusMethodAdapter.hpp"
#include "Tamzil_Host/Processes/BlockingWork.hpp"

#include <stdexcept>

namespace tamzil::files {

namespace fs = v1::fs;

namespace {

// Keeps the service alive for the whole call.
boost::asio::awaitable<fs::PreviousResponse> previousKeepingService(std::shared_ptr<FileService> service,
                                                                    fs::PreviousRequest request, host::WorkStartBy startBy) {
    fs::PreviousResponse reply = co_await service->previous(std::move(request), startBy);
    co_return reply;
}

// A small file is read where the call arrived; a larger one on the blocking executor, and
// the call, admitted among the cheap ones, first waits its turn among the heavy ones, with
// the file's size charged to the reply budget before a byte of it is read.
// The context lives in the adapter's frame for the whole call.
boost::asio::awaitable<fs::ReadResponse> readSmallHere(std::shared_ptr<FileService> service,
                                                       boost::asio::any_io_executor blocking, fs::ReadRequest request,
                                                       const bus::BusRequestContext& context) {
    std::int64_t size = 0;
    std::optional<fs::ReadResponse> small = service->readIfSmall(request, size);
    if (small) co_return std::move(*small);
    co_await context.asHeavy(static_cast<std::size_t>(size));
    std::function<fs::ReadResponse()> work = [service = std::move(service), request = std::move(request)] {
        return service->read(request);
    };
    fs::ReadResponse reply = co_await host::runBlockingWork(std::move(blocking), std::move(work), context.startBy);
    co_return reply;
}

}  // namespace

std::shared_ptr<FileService> FileService::create(Dependencies dependencies) {
    if (!dependencies.mirror || !dependencies.logger || !dependencies.blockingExecutor)
        throw std::invalid_argument("FileService needs a mirror, a logger and a blocking executor");
    std::shared_ptr<FileService> service(new FileService(std::move(dependencies)));
    service->table_ = service->buildTable();
    return service;
}

FileService::FileService(Dependencies dependencies) : dependencies_(std::move(dependencies)) {}

void FileService::addMethods(host::BusMethodTable rows) {
    std::lock_guard guard(extraRowsLock_);
    if (tableUsed_) throw std::logic_error("fs method rows added after the table was first used");
    for (const auto& [name, entry] : rows)
        if (table_.contains(name) || extraRows_.contains(name)) throw std::logic_error("fs method added twice: " + name);
    extraRows_.merge(rows);
}

const host::BusMethodTable& FileService::methodTable() {
    std::call_once(built_, [this] {
        std::lock_guard guard(extraRowsLock_);
        tableUsed_ = true;
        table_.merge(extraRows_);
    });
    return table_;
}

template <class Request, class Reply>
host::BusMethodEntry FileService::offloaded(Reply (FileService::*handler)(const Request&) const) {
    const std::weak_ptr<FileService> weak = weak_from_this();
    const auto executor = dependencies_.blockingExecutor;
    return host::BusMethodAdapter<Request, Reply>::contextAndUser(
        [weak, executor, handler](Request request, const bus::BusRequestContext& context, const std::string&) {
            auto self = weak.lock();
            if (!self) throw host::BrokerError::cancelled();
            std::function<Reply()> work = [self = std::move(self), handler, request = std::move(request)] {
                return ((*self).*handler)(request);
            };
            return host::runBlockingWork(executor, std::move(work), context.startBy);
        });
}

host::BusMethodEntry FileService::readNearby() {
    const std::weak_ptr<FileService> weak = weak_from_this();
    const auto executor = dependencies_.blockingExecutor;
    return host::BusMethodAdapter<fs::ReadRequest, fs::ReadResponse>::contextAndUser(
        [weak, executor](fs::ReadRequest request, const bus::BusRequestContext& context, const std::string&) {
            auto self = weak.lock();
            if (!self) throw host::BrokerError::cancelled();
            return readSmallHere(std::move(self), executor, std::move(request), context);
        });
}

host::BusMethodTable FileService::buildTable() {
    const std::weak_ptr<FileService> weak = weak_from_this();
    host::BusMethodTable table;
    table.emplace("write", offloaded(&FileService::write));
    table.emplace("mkdir", offloaded(&FileService::mkdir));
    table.emplace("browse_mkdir", offloaded(&FileService::browseMkdir));
    table.emplace("edit", offloaded(&FileService::edit));
    table.emplace("rename", offloaded(&FileService::rename));
    table.emplace("read", readNearby());
    table.emplace("read_many", offloaded(&FileService::readMany));
    table.emplace("ls", offloaded(&FileService::ls));
    table.emplace("tree", offloaded(&FileService::tree));
    table.emplace("previous", host::BusMethodAdapter<fs::PreviousRequest, fs::PreviousResponse>::contextAndUser(
                                  [weak](fs::PreviousRequest request, const bus::BusRequestContext& context,
                                         const std::string&) {
                                      auto self = weak.lock();
                                      if (!self) throw host::BrokerError::cancelled();
                                      return previousKeepingService(std::move(self), std::move(request), context.startBy);
                                  }));
    table.emplace("sql", offloaded(&FileService::sql));
    table.emplace("env_files", offloaded(&FileService::envFiles));
    table.emplace("browse", offloaded(&FileService::browse));
    table.emplace("delete", offloaded(&FileService::remove));
    return table;
}

void FileService::plainLog(const std::string& line) const {
    const auto& log = dependencies_.plainLog;
    if (log && log->isEnabled(platform::SystemLogType::info)) log->write(platform::SystemLogType::info, line);
}

}  // namespace tamzil::files
