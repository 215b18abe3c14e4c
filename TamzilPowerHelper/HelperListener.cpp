// The power helper's Unix-domain socket: who may connect, and one line per call.
#include "TamzilPowerHelper/HelperListener.hpp"

#include "Platform/Power/PowerHelper.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cerrno>
#include <istream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <system_error>

namespace tamzil::powerhelper {

namespace asio = boost::asio;
namespace protocol = platform::PowerHelperProtocol;

namespace {

std::optional<uid_t> peerUid(asio::local::stream_protocol::socket& socket) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return std::nullopt;
    return credentials.uid;
}

[[noreturn]] void throwErrno(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

}  // namespace

HelperListener::HelperListener(asio::io_context& io, asio::any_io_executor stateExecutor, HelperState& state,
                               std::shared_ptr<platform::SystemLogHandle> log, std::filesystem::path socketPath,
                               uid_t clientUid)
    : io_(io), stateExecutor_(std::move(stateExecutor)), state_(state), log_(std::move(log)),
      socketPath_(std::move(socketPath)), clientUid_(clientUid) {}

HelperListener::~HelperListener() { stop(); }

void HelperListener::start() {
    removeStaleSocket();
    acceptor_ = std::make_unique<asio::local::stream_protocol::acceptor>(io_);
    acceptor_->open();
    // The socket file is made private as it comes into being, then handed to
    // its one user: there is no moment at which others could connect.
    const mode_t previous = ::umask(0177);
    boost::system::error_code error;
    acceptor_->bind(socketPath_.string(), error);
    ::umask(previous);
    if (error) throw std::system_error(error, "cannot bind " + socketPath_.string());
    if (::chown(socketPath_.c_str(), clientUid_, static_cast<gid_t>(-1)) != 0) throwErrno("cannot hand " + socketPath_.string() + " to its user");
    if (::chmod(socketPath_.c_str(), 0600) != 0) throwErrno("cannot make " + socketPath_.string() + " private");
    acceptor_->listen();
    asio::co_spawn(io_, acceptLoop(), asio::detached);
}

void HelperListener::stop() {
    if (!acceptor_) return;
    boost::system::error_code ignored;
    acceptor_->close(ignored);
    acceptor_.reset();
    std::filesystem::remove(socketPath_, ignored);
}

void HelperListener::removeStaleSocket() const {
    struct stat info {};
    if (::lstat(socketPath_.c_str(), &info) != 0) return;
    // Only a socket is ours to replace; anything else in its place stays.
    if (!S_ISSOCK(info.st_mode)) throw std::system_error(EEXIST, std::generic_category(), socketPath_.string() + " is not a socket");
    if (::unlink(socketPath_.c_str()) != 0) throwErrno("cannot remove " + socketPath_.string());
}

asio::awaitable<void> HelperListener::acceptLoop() {
    while (acceptor_ && acceptor_->is_open()) {
        boost::system::error_code error;
        Socket socket = co_await acceptor_->async_accept(asio::redirect_error(asio::use_awaitable, error));
        if (error == asio::error::operation_aborted) co_return;
        if (error) {
            log_->write(platform::SystemLogType::error, "accept failed: " + error.message());
            continue;
        }
        const auto uid = peerUid(socket);
        if (!uid || *uid != clientUid_) {
            log_->write(platform::SystemLogType::error,
                        "refused client connection from uid " + (uid ? std::to_string(*uid) : std::string("unknown")));
            continue;  // the socket closes as it goes
        }
        asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
}

void HelperListener::onState(void (HelperState::*change)()) {
    asio::post(stateExecutor_, [this, change] { (state_.*change)(); });
}

asio::awaitable<void> HelperListener::serve(Socket socket) {
    onState(&HelperState::clientConnected);
    log_->write(platform::SystemLogType::info, "accepted client connection");
    asio::streambuf input(maxRequestLineBytes);
    while (true) {
        boost::system::error_code error;
        co_await asio::async_read_until(socket, input, '\n', asio::redirect_error(asio::use_awaitable, error));
        if (error) break;  // gone, or a line past the limit
        std::istream stream(&input);
        std::string line;
        std::getline(stream, line);
        const auto request = protocol::decodeRequest(line);
        if (!request) {
            log_->write(platform::SystemLogType::error, "malformed request; closing the connection");
            break;
        }
        std::string reply;
        if (request->operation == protocol::setDisableSleep) {
            const auto outcome = co_await asio::co_spawn(stateExecutor_, setDisableSleepOnState(request->disable), asio::use_awaitable);
            reply = protocol::encodeSetDisableSleepReply({outcome.success, outcome.error});
        } else {
            const bool applied = co_await asio::co_spawn(stateExecutor_, currentStateOnState(), asio::use_awaitable);
            reply = protocol::encodeCurrentStateReply(applied);
        }
        co_await asio::async_write(socket, asio::buffer(reply), asio::redirect_error(asio::use_awaitable, error));
        if (error) break;
    }
    onState(&HelperState::clientDisconnected);
}

asio::awaitable<HelperState::Outcome> HelperListener::setDisableSleepOnState(bool desired) {
    co_return state_.handleSetDisableSleep(desired);
}

asio::awaitable<bool> HelperListener::currentStateOnState() { co_return state_.lastApplied(); }

}  // namespace tamzil::powerhelper
