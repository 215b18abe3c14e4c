// Creation, use and removal of the private index copies of the diff requests.
#include "Tamzil_Host/Git/TemporaryIndex.hpp"

#include "Platform/Crypto/SecureRandom.hpp"
#include "Tamzil_Host/BusDispatch/BrokerError.hpp"
#include "TamzilBus/BusError.hpp"

#include <system_error>

namespace tamzil::git {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

TemporaryIndex::Copy copyIndex(const fs::path& indexFile) {
    const fs::path dir =
        fs::temp_directory_path() / (TemporaryIndex::folderPrefix + platform::SecureRandom::uuidUppercase().substr(0, 8));
    fs::create_directories(dir);
    TemporaryIndex::Copy copy{dir, (dir / "index").string()};
    try {
        fs::copy_file(indexFile, dir / "index");
    } catch (...) {
        TemporaryIndex::remove(copy);
        throw;
    }
    // A split index keeps its shared part beside the index; the copy needs it too.
    std::error_code error;
    for (fs::directory_iterator entry(indexFile.parent_path(), error), end; !error && entry != end; entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        if (!name.starts_with("sharedindex.")) continue;
        std::error_code ignored;
        fs::copy_file(entry->path(), dir / name, ignored);
    }
    return copy;
}

Arguments numstatArguments(const Arguments& revisionArgs, const std::vector<std::string>& paths) {
    // --relative: a workspace below the repository's top sees its own files, named from there.
    Arguments args = argv("diff", "--numstat", "-z", "--relative");
    args.insert(args.end(), revisionArgs.begin(), revisionArgs.end());
    if (!paths.empty()) {
        args.emplace_back("--");
        args.insert(args.end(), paths.begin(), paths.end());
    }
    return args;
}

}  // namespace

Environment TemporaryIndex::Copy::environment() const {
    Environment environment = literalPathspecEnvironment();
    environment["GIT_INDEX_FILE"] = indexPath;
    return environment;
}

asio::awaitable<TemporaryIndex::Copy> TemporaryIndex::make(fs::path root, DiskStepBound bound) {
    const std::string answer = co_await runGitRead(argv("rev-parse", "--git-path", "index"), root);
    if (answer.empty())
        throw host::BrokerError::application("could not resolve git index path", bus::BusErrorCode::internalError);
    fs::path indexFile = root / answer;
    if (answer.starts_with('/')) indexFile = answer;
    auto copying = [indexFile] { return copyIndex(indexFile); };
    const fs::path stepPath = indexFile.lexically_normal();
    co_return co_await onDisk(bound, stepPath, std::move(copying));
}

void TemporaryIndex::remove(const Copy& copy) {
    std::error_code ignored;
    fs::remove_all(copy.dir, ignored);
}

asio::awaitable<void> TemporaryIndex::discard(Copy copy, DiskStepBound bound) {
    const DiskStepBound cleanUp = bound.unbounded();
    const fs::path dir = copy.dir;
    auto removal = [copy = std::move(copy)] { remove(copy); };
    co_await onDisk(cleanUp, dir, std::move(removal), true);
}

asio::awaitable<TemporaryIndex::Numstat> TemporaryIndex::numstatIncludingUntracked(
    fs::path root, Arguments revisionArgs, std::optional<std::vector<std::string>> untracked,
    std::vector<std::string> paths, DiskStepBound bound) {
    const Arguments command = numstatArguments(revisionArgs, paths);
    if (!untracked || untracked->empty()) co_return co_await plainNumstat(root, command, true);
    if (untracked->size() > untrackedLimit) co_return co_await plainNumstat(root, command, false);

    std::optional<Copy> copy;
    try {
        copy = co_await make(root, bound);
    } catch (const bus::BusError&) {
        throw;  // the copy refused past its bound: the request ends, not only its count
    } catch (const std::exception&) {
    }
    if (!copy) co_return co_await plainNumstat(root, command, false);
    std::optional<std::string> counted;
    try {
        Arguments intentToAdd = argv("add", "-N", "--");
        intentToAdd.insert(intentToAdd.end(), untracked->begin(), untracked->end());
        co_await runGitRaw(std::move(intentToAdd), root, copy->environment());
        counted = co_await runGitRaw(command, root, copy->environment());
    } catch (const std::exception&) {
    }
    if (counted) {
        co_await discard(std::move(*copy), bound);
        co_return Numstat{std::move(*counted), true, std::nullopt};
    }
    Numstat fallback = co_await plainNumstat(root, command, false);
    co_await discard(std::move(*copy), bound);
    co_return fallback;
}

asio::awaitable<TemporaryIndex::Numstat> TemporaryIndex::plainNumstat(fs::path root, Arguments command,
                                                                      bool untrackedIncluded) {
    Numstat outcome;
    outcome.untrackedIncluded = untrackedIncluded;
    try {
        outcome.text = co_await runGitRaw(std::move(command), std::move(root), literalPathspecEnvironment());
    } catch (const std::exception& error) {
        outcome.failure = error.what();
    }
    co_return outcome;
}

}  // namespace tamzil::git
