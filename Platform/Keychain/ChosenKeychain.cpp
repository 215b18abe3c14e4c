// ChosenKeychain: the session bus asked on the Secret Service loop, the calls asked meanwhile woken once it answered.
#include "Platform/Keychain/ChosenKeychain.hpp"

#include "Platform/Keychain/FileKeychain.hpp"
#include "Platform/Keychain/GenericPasswordSearch.hpp"
#include "Platform/Keychain/SecretServiceKeychain.hpp"
#include "Platform/Keychain/SecretServiceSchema.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <mutex>
#include <vector>

namespace tamzil::platform {

namespace asio = boost::asio;

struct ChosenKeychain::Choice {
    explicit Choice(Settings settings) : settings(std::move(settings)) {}

    // Keeps the store, wakes every waiter, and says a file store once.
    void make(std::shared_ptr<Keychain> store, const std::string& warning);
    std::shared_ptr<Keychain> fileStore() const {
        return std::make_shared<FileKeychain>(settings.fileStore, settings.service);
    }

    const Settings settings;
    mutable std::mutex mutex;
    mutable std::condition_variable made;
    std::shared_ptr<Keychain> store;
    // The awaited calls that wait for the choice, each woken on its own executor.
    mutable std::vector<std::shared_ptr<asio::steady_timer>> waiting;
};

void ChosenKeychain::Choice::make(std::shared_ptr<Keychain> chosen, const std::string& warning) {
    std::vector<std::shared_ptr<asio::steady_timer>> woken;
    {
        const std::lock_guard lock(mutex);
        store = std::move(chosen);
        woken.swap(waiting);
    }
    made.notify_all();
    for (auto& each : woken) asio::post(each->get_executor(), [each] { each->cancel(); });
    if (!warning.empty() && settings.warn) settings.warn(warning);
}

namespace {

std::string silentBusWarning(std::chrono::milliseconds limit) {
    return "the session bus did not answer within " + std::to_string(limit.count()) +
           " ms; keeping the Secret Service, unreadable until it answers";
}

std::string fileStoreWarning(const std::filesystem::path& file) {
    return "no secret service on the session bus; keeping secrets in " + file.string() + " (mode 0600)";
}

asio::awaitable<void> choose(std::shared_ptr<ChosenKeychain::Choice> choice) {
    using Outcome = GenericPasswordSearch::Outcome;
    auto asking = GenericPasswordSearch::serviceOffered(choice->settings.limit);
    const Outcome offered = co_await std::move(asking);
    if (offered == Outcome::found || offered == Outcome::unanswered) {
        // A bus that kept silent is kept too: the secrets are in its service, which may answer later.
        std::string warning;
        if (offered == Outcome::unanswered) warning = silentBusWarning(choice->settings.limit);
        choice->make(std::make_shared<SecretServiceKeychain>(choice->settings.service), warning);
        co_return;
    }
    choice->make(choice->fileStore(), fileStoreWarning(choice->settings.fileStore));
}

}  // namespace

ChosenKeychain::ChosenKeychain(Settings settings) : choice_(std::make_shared<Choice>(std::move(settings))) {
    if (!sessionBusAddressKnown()) {
        choice_->make(choice_->fileStore(), fileStoreWarning(choice_->settings.fileStore));
        return;
    }
    asio::co_spawn(choice_->settings.executor, choose(choice_), asio::detached);
}

std::shared_ptr<Keychain> ChosenKeychain::chosen() const {
    const std::lock_guard lock(choice_->mutex);
    return choice_->store;
}

std::shared_ptr<Keychain> ChosenKeychain::chosenBlocking() const {
    std::unique_lock lock(choice_->mutex);
    // The choice ends by its limit; twice that only guards a loop that no longer turns.
    choice_->made.wait_for(lock, choice_->settings.limit * 2, [&] { return choice_->store != nullptr; });
    return choice_->store;
}

asio::awaitable<std::shared_ptr<Keychain>> ChosenKeychain::chosenAwaited() const {
    const auto executor = co_await asio::this_coro::executor;
    auto wait = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
    {
        const std::lock_guard lock(choice_->mutex);
        if (choice_->store) co_return choice_->store;
        choice_->waiting.push_back(wait);
    }
    boost::system::error_code woken;
    co_await wait->async_wait(asio::redirect_error(asio::use_awaitable, woken));
    co_return chosen();
}

Keychain::ReadResult ChosenKeychain::read(std::string_view account) {
    const auto store = chosenBlocking();
    if (!store) return {std::nullopt, KeychainStatus::unavailable, true};
    return store->read(account);
}

bool ChosenKeychain::write(std::string_view account, std::string_view text) {
    const auto store = chosenBlocking();
    return store && store->write(account, text);
}

bool ChosenKeychain::remove(std::string_view account) {
    const auto store = chosenBlocking();
    return store && store->remove(account);
}

boost::asio::awaitable<Keychain::ReadResult> ChosenKeychain::readAwaiting(std::string account, std::chrono::milliseconds limit) {
    const auto store = co_await chosenAwaited();
    if (!store) co_return ReadResult{std::nullopt, KeychainStatus::unavailable, true};
    auto reading = store->readAwaiting(std::move(account), limit);
    co_return co_await std::move(reading);
}

boost::asio::awaitable<Keychain::ChangeResult> ChosenKeychain::writeAwaiting(std::string account, std::string text,
                                                                            std::chrono::milliseconds limit) {
    const auto store = co_await chosenAwaited();
    if (!store) co_return ChangeResult{KeychainStatus::unavailable, true};
    auto writing = store->writeAwaiting(std::move(account), std::move(text), limit);
    co_return co_await std::move(writing);
}

boost::asio::awaitable<Keychain::ChangeResult> ChosenKeychain::removeAwaiting(std::string account, std::chrono::milliseconds limit) {
    const auto store = co_await chosenAwaited();
    if (!store) co_return ChangeResult{KeychainStatus::unavailable, true};
    auto removing = store->removeAwaiting(std::move(account), limit);
    co_return co_await std::move(removing);
}

}  // namespace tamzil::platform
