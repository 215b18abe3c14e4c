// SecretServiceKeychain: the host's own items in the Secret Service, every call begun on the SecretServiceLoop.
#include "Platform/Keychain/SecretServiceKeychain.hpp"

#include "Platform/Keychain/GenericPasswordSearch.hpp"

#include <string>

namespace tamzil::platform {

SecretServiceKeychain::SecretServiceKeychain(std::string service) : service_(std::move(service)) {}

Keychain::ReadResult SecretServiceKeychain::read(std::string_view account) {
    using Outcome = GenericPasswordSearch::Outcome;
    GenericPasswordSearch::Lookup answer = GenericPasswordSearch::lookupBlocking({service_, std::string(account)}, blockingLimit);
    switch (answer.outcome) {
        case Outcome::found:
            return {std::move(answer.password), KeychainStatus::success};
        case Outcome::notFound:
            return {std::nullopt, KeychainStatus::itemNotFound};
        case Outcome::failed:
            break;
        case Outcome::unanswered:
            return {std::nullopt, KeychainStatus::unavailable, true};
    }
    return {std::nullopt, KeychainStatus::unavailable};
}

boost::asio::awaitable<Keychain::ReadResult> SecretServiceKeychain::readAwaiting(std::string account,
                                                                                std::chrono::milliseconds limit) {
    using Outcome = GenericPasswordSearch::Outcome;
    auto lookup = GenericPasswordSearch::lookup({service_, std::move(account)}, limit);
    GenericPasswordSearch::Lookup answer = co_await std::move(lookup);
    ReadResult result;
    switch (answer.outcome) {
        case Outcome::found:
            result.text = std::move(answer.password);
            break;
        case Outcome::notFound:
            result.status = KeychainStatus::itemNotFound;
            break;
        case Outcome::failed:
            result.status = KeychainStatus::unavailable;
            break;
        case Outcome::unanswered:
            result.status = KeychainStatus::unavailable;
            result.unanswered = true;
            break;
    }
    co_return result;
}

bool SecretServiceKeychain::write(std::string_view account, std::string_view text) {
    const std::string name(account);
    const auto outcome = GenericPasswordSearch::storeBlocking({service_, name}, labelOf(name), std::string(text), blockingLimit);
    return outcome == GenericPasswordSearch::Outcome::found;
}

bool SecretServiceKeychain::remove(std::string_view account) {
    const auto outcome = GenericPasswordSearch::clearBlocking({service_, std::string(account)}, blockingLimit);
    // Clearing an item that does not exist is not an error.
    return outcome == GenericPasswordSearch::Outcome::found || outcome == GenericPasswordSearch::Outcome::notFound;
}

namespace {

Keychain::ChangeResult changeResultOf(GenericPasswordSearch::Outcome outcome, bool noItemIsDone) {
    using Outcome = GenericPasswordSearch::Outcome;
    switch (outcome) {
        case Outcome::found:
            return {};
        case Outcome::notFound:
            if (noItemIsDone) return {};
            break;
        case Outcome::unanswered:
            return {KeychainStatus::unavailable, true};
        case Outcome::failed:
            break;
    }
    return {KeychainStatus::unavailable, false};
}

}  // namespace

boost::asio::awaitable<Keychain::ChangeResult> SecretServiceKeychain::writeAwaiting(std::string account, std::string text,
                                                                                   std::chrono::milliseconds limit) {
    std::string label = labelOf(account);
    auto store = GenericPasswordSearch::store({service_, std::move(account)}, std::move(label), std::move(text), limit);
    const GenericPasswordSearch::Outcome outcome = co_await std::move(store);
    co_return changeResultOf(outcome, false);
}

boost::asio::awaitable<Keychain::ChangeResult> SecretServiceKeychain::removeAwaiting(std::string account,
                                                                                    std::chrono::milliseconds limit) {
    auto clear = GenericPasswordSearch::clear({service_, std::move(account)}, limit);
    const GenericPasswordSearch::Outcome outcome = co_await std::move(clear);
    // Clearing an item that does not exist is not an error.
    co_return changeResultOf(outcome, true);
}

}  // namespace tamzil::platform
