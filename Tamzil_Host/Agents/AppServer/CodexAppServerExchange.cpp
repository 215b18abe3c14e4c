// Exchange: the app-server process, its pipes and its end, handled on one strand.
#include "Tamzil_Host/Agents/AppServer/CodexAppServerExchange.hpp"
#include "TamzilBus/RunOn.hpp"

#include "Tamzil_Host/Agents/AppServer/CodexAppServerClient.hpp"
#include "Tamzil_Host/Agents/AppServer/CodexLineCodec.hpp"
#include "Tamzil_Host/BusDispatch/PipeChunkReader.hpp"
#include "Tamzil_Host/Processes/ChildReap.hpp"
#include "Tamzil_Host/Processes/ChildStart.hpp"
#include "Tamzil_Host/Processes/LoginShell.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <system_error>

namespace tamzil::drivers::CodexAppServer {

namespace asio = boost::asio;

namespace {

int nonBlocking(int fd) {
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

host::ChildLaunch launchAppServer(host::EnvironmentMap environment) {
    host::ChildLaunch::Request request;
    request.env = std::move(environment);
    request.withInput = true;
    // The shell execs the program, which may start its own children: the group ends with it.
    request.newProcessGroup = true;
    try {
        auto launch = host::ChildLaunch::start(Client::shell, host::LoginShell::arguments(Client::command), request);
        if (!launch.started())
            throw CallError("failed to spawn codex app-server: " + std::system_category().message(launch.error()));
        return launch;
    } catch (const std::system_error& error) {
        throw CallError(std::string("failed to spawn codex app-server: ") + error.what());
    }
}

}  // namespace

asio::awaitable<nlohmann::json> Exchange::run(host::EnvironmentMap environment, std::string method,
                                              nlohmann::json params, std::chrono::milliseconds timeout, int endFd) {
    const auto executor = co_await asio::this_coro::executor;
    auto body = runHere(std::move(environment), std::move(method), std::move(params), timeout, endFd);
    nlohmann::json result = co_await bus::runOn(asio::make_strand(executor), std::move(body));
    co_return result;
}

asio::awaitable<nlohmann::json> Exchange::runHere(host::EnvironmentMap environment, std::string method,
                                                  nlohmann::json params, std::chrono::milliseconds timeout,
                                                  int endFd) {
    const auto executor = co_await asio::this_coro::executor;
    host::ChildLaunch launch = launchAppServer(std::move(environment));
    const int startError = co_await host::ChildStart::await(launch);
    if (startError != 0)
        throw CallError("failed to spawn codex app-server: " + std::system_category().message(startError));
    const std::shared_ptr<Exchange> self(new Exchange(executor, std::move(launch), std::move(method), endFd));
    nlohmann::json result = co_await self->exchange(std::move(params), timeout);
    co_return result;
}

Exchange::Exchange(const asio::any_io_executor& executor, host::ChildLaunch launch, std::string method, int endFd)
    : launch_(std::move(launch)), method_(std::move(method)), input_(executor), output_(executor), errors_(executor),
      exit_(executor), limit_(executor, Client::callLimitWaitName), outcomeReady_(executor), exitSeen_(executor),
      stderr_(Client::stderrLimit) {
    input_.assign(nonBlocking(launch_.takeStdin()));
    output_.assign(nonBlocking(launch_.takeStdout()));
    errors_.assign(nonBlocking(launch_.takeStderr()));
    if (endFd < 0) endFd = host::openPidDescriptor(launch_.pid());
    if (endFd >= 0) exit_.assign(endFd);
}

asio::awaitable<nlohmann::json> Exchange::exchange(nlohmann::json params, std::chrono::milliseconds timeout) {
    readOutput();
    readErrors();
    watchExit();
    armLimit(timeout);
    std::optional<CallError> failure;
    nlohmann::json result;
    try {
        std::string initialize = "initialize";
        nlohmann::json initializeParams = Client::initializeParams();
        nlohmann::json initialized = co_await request(std::move(initialize), std::move(initializeParams));
        notify("initialized", nlohmann::json::object());
        std::string method = method_;
        result = co_await request(std::move(method), std::move(params));
    } catch (const CallError& error) {
        failure = withStderr(error);
    }
    co_await close();
    if (failure) throw *failure;
    co_return result;
}

asio::awaitable<nlohmann::json> Exchange::request(std::string method, nlohmann::json params) {
    const std::int64_t id = nextId_++;
    if (closed_) throw CallError("codex app-server closed");
    pendingId_ = id;
    outcome_.reset();
    send(CodexLineCodec::request(id, method, params));
    while (!outcome_) {
        outcomeReady_.expires_at(asio::steady_timer::time_point::max());
        boost::system::error_code woken;
        co_await outcomeReady_.async_wait(asio::redirect_error(asio::use_awaitable, woken));
    }
    Outcome outcome = std::move(*outcome_);
    outcome_.reset();
    if (const auto* error = std::get_if<CallError>(&outcome)) throw *error;
    co_return std::get<nlohmann::json>(std::move(outcome));
}

void Exchange::notify(std::string_view method, const nlohmann::json& params) {
    send(CodexLineCodec::notification(method, params));
}

void Exchange::send(const std::string& bytes) {
    if (closed_) return;
    const bool writing = !unsent_.empty();
    unsent_ += bytes;
    if (!writing) writeUnsent();
}

// Writes what the pipe takes now and waits for room for the rest; a reader
// that has gone drops it (the process's end decides the exchange then).
void Exchange::writeUnsent() {
    while (!unsent_.empty()) {
        const long written = host::writeWithoutPipeSignal(input_.native_handle(), unsent_);
        if (written > 0) {
            unsent_.erase(0, static_cast<std::size_t>(written));
            continue;
        }
        if (written < 0 && errno == EINTR) continue;
        if (written < 0 && errno == EAGAIN) {
            input_.async_wait(asio::posix::descriptor_base::wait_write,
                              [self = shared_from_this()](const boost::system::error_code& error) {
                                  if (!error) self->writeUnsent();
                              });
            return;
        }
        unsent_.clear();
    }
}

void Exchange::readOutput() {
    output_.async_wait(asio::posix::descriptor_base::wait_read, [self = shared_from_this()](const boost::system::error_code& error) {
        if (error) return;
        const auto chunk = host::readAvailableChunk(self->output_.native_handle());
        if (!chunk) return;
        self->takeOutput(*chunk);
        self->readOutput();
    });
}

void Exchange::readErrors() {
    errors_.async_wait(asio::posix::descriptor_base::wait_read, [self = shared_from_this()](const boost::system::error_code& error) {
        if (error) return;
        const auto chunk = host::readAvailableChunk(self->errors_.native_handle());
        if (!chunk) return;
        self->stderr_.append(*chunk);
        self->readErrors();
    });
}

// The pidfd's readiness is a hint (see ChildReap): a wake while the process runs waits again.
void Exchange::watchExit() {
    if (!exit_.is_open()) return;
    exit_.async_wait(asio::posix::descriptor_base::wait_read, [self = shared_from_this()](const boost::system::error_code& error) {
        if (error) return;
        if (!self->reapIfEnded()) return self->watchExit();
        self->noteExit();
    });
}

void Exchange::armLimit(std::chrono::milliseconds timeout) {
    limit_.expires_after(timeout);
    limit_.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
        if (!error) self->failAll(CallError("codex app-server '" + self->method_ + "' timed out"));
    });
}

void Exchange::takeOutput(std::string_view bytes) {
    framer_.append(bytes);
    while (auto line = framer_.nextLine()) {
        const auto message = CodexLineCodec::parseLine(*line);
        if (!message) continue;
        auto response = CodexLineCodec::response(*message);
        if (!response || response->id != pendingId_) continue;
        pendingId_.reset();
        if (response->error)
            outcome_.emplace(CallError(*response->error));
        else
            outcome_.emplace(std::move(*response->result));
        outcomeReady_.cancel();
    }
}

// The process has ended: what it wrote is all in the pipes, read before the end counts.
void Exchange::drainOutputs() {
    for (auto chunk = host::readAvailableChunk(output_.native_handle()); chunk && !chunk->empty();
         chunk = host::readAvailableChunk(output_.native_handle()))
        takeOutput(*chunk);
    for (auto chunk = host::readAvailableChunk(errors_.native_handle()); chunk && !chunk->empty();
         chunk = host::readAvailableChunk(errors_.native_handle()))
        stderr_.append(*chunk);
}

void Exchange::noteExit() {
    drainOutputs();
    failAll(CallError("codex app-server exited before completing"));
    exitSeen_.cancel();
}

bool Exchange::reapIfEnded() {
    if (!exited_ && host::ChildReap::ifEnded(launch_.pid()).ended) exited_ = true;
    return exited_;
}

void Exchange::failAll(const CallError& error) {
    closed_ = true;
    if (!pendingId_) return;
    pendingId_.reset();
    outcome_.emplace(error);
    outcomeReady_.cancel();
}

CallError Exchange::withStderr(const CallError& error) const {
    const std::string text = stderr_.text();
    if (text.empty()) return error;
    return CallError(error.message() + " | stderr: " + StderrLines::firstCharacters(text, Client::stderrInMessage));
}

// Always ends and reaps the process: SIGTERM to its group, SIGKILL a grace later.
asio::awaitable<void> Exchange::close() {
    closed_ = true;
    limit_.cancel();
    if (!exited_) {
        launch_.sendSignal(SIGTERM);
        co_await waitForExit(Client::killGrace);
    }
    if (!exited_) {
        launch_.sendSignal(SIGKILL);
        co_await waitForExit(Client::killGrace);
    }
    if (!exited_) {
        // Killed: its end is a matter of the kernel's moment.
        int status = 0;
        while (::waitpid(launch_.pid(), &status, 0) < 0 && errno == EINTR) {
        }
        exited_ = true;
    }
    closeDescriptors();
}

asio::awaitable<void> Exchange::waitForExit(std::chrono::steady_clock::duration limit) {
    exitSeen_.expires_after(limit);
    boost::system::error_code woken;
    co_await exitSeen_.async_wait(asio::redirect_error(asio::use_awaitable, woken));
    // Without a pidfd nothing tells of the end: look once.
    if (!exited_ && !exit_.is_open()) reapIfEnded();
}

void Exchange::closeDescriptors() {
    boost::system::error_code ignored;
    input_.close(ignored);
    output_.close(ignored);
    errors_.close(ignored);
    exit_.close(ignored);
    exitSeen_.cancel();
    outcomeReady_.cancel();
}

}  // namespace tamzil::drivers::CodexAppServer
