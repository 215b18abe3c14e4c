// FileService: the fs method table, each row's disk work on the disk-work runner within its bound, and the extra rows of other services.
#include "Tamzil_Host/Files/FileService.hpp"

#include "Platform/Files/CommitGate.hpp"
#include "Platform/SystemLog/SystemLog.hpp"
#include "Tamzil_Host/BusDispatch/BrokerError.hpp"
#include "Tamzil_Host/BusDispatch/BusMethodAdapter.hpp"
#include "Platform/Text/UnicodeText.hpp"
#include "Tamzil_Host/Files/PathRules.hpp"
#include "Tamzil_Host/Processes/DiskWorkRunner.hpp"

#include <functional>

#include <stdexcept>

namespace tamzil::files {

namespace fs = v1::fs;

namespace {

// Where a row's disk work lies, from the request's text alone (the checks that touch the disk
// come in the step): the absolute path that tells its disk, the path its errors name, whether
// it may take long or moves many bytes, and whether it walks (holding no one file's place but
// those its work opens) or works on the one file of its path.
struct DiskTarget {
    std::string path;
    std::string shown;
    bool long_ = false;
    std::int64_t bytes = 0;  // what the step moves, when the request tells
    bool walks = false;
};

DiskTarget diskTargetInWorkspace(const v1::Workspace& workspace, std::string_view path, bool walks = false) {
    const std::string root = standardizePath(platform::UnicodeText::trimWhitespace(workspace.cwd()));
    const std::string_view relative = platform::UnicodeText::trimWhitespace(path);
    if (relative.empty() || relative.starts_with('/') || relative.starts_with('~')) return {root, root, walks, 0, walks};
    return {standardizePath(root + "/" + std::string(relative)), std::string(relative), walks, 0, walks};
}

// Where the rows that name no workspace path work: the home (browse), the mirror's database (sql).
struct DiskPlaces {
    const std::string& home;
    std::string database;
};

// A browse path: "~" and "~/…" under the home, as the step will read them.
DiskTarget outsideWorkspaces(std::string_view text, const std::string& home) {
    const std::string_view trimmed = platform::UnicodeText::trimWhitespace(text);
    if (trimmed.empty()) return {home, home};
    std::string path(trimmed);
    if (path == "~" || path.starts_with("~/")) path = home + path.substr(1);
    return {standardizePath(path), std::string(trimmed)};
}

DiskTarget diskTargetOf(const fs::WriteRequest& r, const DiskPlaces&) {
    DiskTarget target = diskTargetInWorkspace(r.workspace(), r.path());
    target.bytes = static_cast<std::int64_t>(r.content().size());
    return target;
}
DiskTarget diskTargetOf(const fs::MkdirRequest& r, const DiskPlaces&) { return diskTargetInWorkspace(r.workspace(), r.path()); }
DiskTarget diskTargetOf(const fs::BrowseMkdirRequest& r, const DiskPlaces& places) {
    return outsideWorkspaces(r.parent(), places.home);
}
// An edit may take long, on its one file: it holds that file's place.
DiskTarget diskTargetOf(const fs::EditRequest& r, const DiskPlaces&) {
    DiskTarget target = diskTargetInWorkspace(r.workspace(), r.path(), true);
    target.walks = false;
    return target;
}
DiskTarget diskTargetOf(const fs::RenameRequest& r, const DiskPlaces&) { return diskTargetInWorkspace(r.workspace(), r.old_path()); }
DiskTarget diskTargetOf(const fs::ReadRequest& r, const DiskPlaces&) { return diskTargetInWorkspace(r.workspace(), r.path()); }
DiskTarget diskTargetOf(const fs::ReadManyRequest& r, const DiskPlaces&) { return diskTargetInWorkspace(r.workspace(), "", true); }
DiskTarget diskTargetOf(const fs::LsRequest& r, const DiskPlaces&) {
    return diskTargetInWorkspace(r.workspace(), r.path() == "/" ? std::string() : r.path(), r.recursive());
}
DiskTarget diskTargetOf(const fs::TreeRequest& r, const DiskPlaces&) { return diskTargetInWorkspace(r.workspace(), r.path(), true); }
DiskTarget diskTargetOf(const fs::EnvFilesRequest& r, const DiskPlaces&) { return diskTargetInWorkspace(r.workspace(), "", true); }
DiskTarget diskTargetOf(const fs::BrowseRequest& r, const DiskPlaces& places) { return outsideWorkspaces(r.path(), places.home); }
DiskTarget diskTargetOf(const fs::SqlRequest&, const DiskPlaces& places) {
    return {places.database, places.database, true, 0, true};
}
DiskTarget diskTargetOf(const fs::DeleteRequest& r, const DiskPlaces&) { return diskTargetInWorkspace(r.workspace(), r.path(), true); }
DiskTarget diskTargetOf(const fs::PreviousRequest& r, const DiskPlaces&) { return diskTargetInWorkspace(r.workspace(), r.path()); }

// Keeps the service alive for the whole call.
boost::asio::awaitable<fs::PreviousResponse> previousKeepingService(std::shared_ptr<FileService> service,
                                                                    fs::PreviousRequest request, host::WorkStartBy startBy) {
    fs::PreviousResponse reply = co_await service->previous(std::move(request), startBy);
    co_return reply;
}

// A small file is read among the cheap calls, in one step that also finds its size; a larger
// one first waits its turn among the heavy ones, with the file's size charged to the reply
// budget before a byte of it is read. The context lives in the adapter's frame for the whole call.
boost::asio::awaitable<fs::ReadResponse> readWithinBounds(std::shared_ptr<FileService> service,
                                                          std::shared_ptr<host::DiskWorkRunner> runner,
                                                          host::DiskStep quick, fs::ReadRequest request,
                                                          const bus::BusRequestContext& context) {
    struct SmallRead {
        std::optional<fs::ReadResponse> reply;
        std::int64_t size = 0;
    };
    host::DiskStep whole = quick;
    std::function<SmallRead()> small = [service, request] {
        SmallRead read;
        read.reply = service->readIfSmall(request, read.size);
        return read;
    };
    // Its wait on the disk is bounded by the runner's places and line, not by a cheap call's place.
    context.leaveCheapPlace();
    SmallRead first = co_await runner->run(std::move(quick), std::move(small), context.startBy);
    if (first.reply) co_return std::move(*first.reply);
    co_await context.asHeavy(static_cast<std::size_t>(first.size));
    whole.bound = FileService::boundForBytes(whole.bound, first.size);
    std::function<fs::ReadResponse()> work = [service = std::move(service), request = std::move(request)] {
        return service->read(request);
    };
    fs::ReadResponse reply = co_await runner->run(std::move(whole), std::move(work), context.startBy);
    co_return reply;
}

// A changing row's step, its commit behind a gate the call shuts as it ends: a step the call
// was answered for without its end (its bound passed) never commits afterwards, and one whose
// commit was under way then is answered saying its change may still land.
template <class Reply>
boost::asio::awaitable<Reply> changeWithinBound(std::shared_ptr<host::DiskWorkRunner> runner, host::DiskStep step,
                                                std::function<Reply(platform::CommitGate*)> change,
                                                host::WorkStartBy startBy) {
    const auto gate = std::make_shared<platform::CommitGate>();
    // Also when the call's loop ends and drops it unanswered.
    const std::shared_ptr<void> shutAtTheEnd(nullptr, [gate](void*) { gate->shut(); });
    std::function<Reply()> work = [gate, change = std::move(change)] { return change(gate.get()); };
    std::optional<host::DiskWorkError> mayStillLand;
    try {
        Reply reply = co_await runner->run(std::move(step), std::move(work), startBy);
        co_return reply;
    } catch (const host::DiskWorkError& answered) {
        // The runner's own answer (the bound, a stuck disk, its stop): the step's end did not reach the call.
        if (!gate->shut()) throw;
        const char* underWay = gate->enteredPiecewise() ? FileService::partlyLandedText : FileService::mayStillLandText;
        mayStillLand.emplace(answered.detail() + underWay, answered.code());
    }
    throw *mayStillLand;
}

}  // namespace

std::shared_ptr<FileService> FileService::create(Dependencies dependencies) {
    if (!dependencies.mirror || !dependencies.logger) throw std::invalid_argument("FileService needs a mirror and a logger");
    if (!dependencies.diskWork) dependencies.diskWork = std::make_shared<host::DiskWorkRunner>(host::DiskWorkRunner::Limits{});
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

template <class Request>
host::DiskStep FileService::diskStepOf(const Request& request) const {
    DiskTarget target = diskTargetOf(request, DiskPlaces{homeDirectory(), dependencies_.mirror->databasePath().string()});
    const auto bound = target.long_ ? dependencies_.longDiskBound : boundForBytes(dependencies_.quickDiskBound, target.bytes);
    return {std::move(target.path), std::move(target.shown), bound, target.walks};
}

// fs.previous makes its steps in its own file.
template host::DiskStep FileService::diskStepOf<fs::PreviousRequest>(const fs::PreviousRequest&) const;

template <class Request, class Reply>
host::BusMethodEntry FileService::offloaded(Reply (FileService::*handler)(const Request&) const) {
    const std::weak_ptr<FileService> weak = weak_from_this();
    const auto runner = dependencies_.diskWork;
    return host::BusMethodAdapter<Request, Reply>::contextAndUser(
        [weak, runner, handler](Request request, const bus::BusRequestContext& context, const std::string&) {
            auto self = weak.lock();
            if (!self) throw host::BrokerError::cancelled();
            host::DiskStep step = self->diskStepOf(request);
            std::function<Reply()> work = [self = std::move(self), handler, request = std::move(request)] {
                return ((*self).*handler)(request);
            };
            return runner->run(std::move(step), std::move(work), context.startBy);
        });
}

template <class Request, class Reply>
host::BusMethodEntry FileService::offloadedChange(Reply (FileService::*handler)(const Request&, platform::CommitGate*) const) {
    const std::weak_ptr<FileService> weak = weak_from_this();
    const auto runner = dependencies_.diskWork;
    return host::BusMethodAdapter<Request, Reply>::contextAndUser(
        [weak, runner, handler](Request request, const bus::BusRequestContext& context, const std::string&) {
            auto self = weak.lock();
            if (!self) throw host::BrokerError::cancelled();
            host::DiskStep step = self->diskStepOf(request);
            std::function<Reply(platform::CommitGate*)> change = [self = std::move(self), handler,
                                                                  request = std::move(request)](platform::CommitGate* gate) {
                return ((*self).*handler)(request, gate);
            };
            return changeWithinBound(runner, std::move(step), std::move(change), context.startBy);
        });
}

host::BusMethodEntry FileService::boundedRead() {
    const std::weak_ptr<FileService> weak = weak_from_this();
    const auto runner = dependencies_.diskWork;
    return host::BusMethodAdapter<fs::ReadRequest, fs::ReadResponse>::contextAndUser(
        [weak, runner](fs::ReadRequest request, const bus::BusRequestContext& context, const std::string&) {
            auto self = weak.lock();
            if (!self) throw host::BrokerError::cancelled();
            host::DiskStep quick = self->diskStepOf(request);
            return readWithinBounds(std::move(self), runner, std::move(quick), std::move(request), context);
        });
}

host::BusMethodTable FileService::buildTable() {
    const std::weak_ptr<FileService> weak = weak_from_this();
    host::BusMethodTable table;
    table.emplace("write", offloadedChange(&FileService::write));
    table.emplace("mkdir", offloadedChange(&FileService::mkdir));
    table.emplace("browse_mkdir", offloadedChange(&FileService::browseMkdir));
    table.emplace("edit", offloadedChange(&FileService::edit));
    table.emplace("rename", offloadedChange(&FileService::rename));
    table.emplace("read", boundedRead());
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
    table.emplace("delete", offloadedChange(&FileService::remove));
    return table;
}

void FileService::plainLog(const std::string& line) const {
    const auto& log = dependencies_.plainLog;
    if (log && log->isEnabled(platform::SystemLogType::info)) log->write(platform::SystemLogType::info, line);
}

}  // namespace tamzil::files
