// The cat-file batch process and the reading of its answer stream.
#include "Tamzil_Host/Git/BlobBatchReader.hpp"

#include "Platform/Text/UnicodeText.hpp"
#include "Tamzil_Host/Git/GitCommands.hpp"
#include "TamzilBus/BusRpcServer.hpp"

#include <charconv>

namespace tamzil::git {

const std::size_t BlobBatchReader::answerLimit = bus::BusRpcServer::replyLimit + 1'048'576;

namespace {

std::vector<std::string_view> blankSeparated(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find(' ', start);
        const auto piece = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!piece.empty()) pieces.push_back(piece);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return pieces;
}

std::optional<long long> sizeField(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

std::map<std::string, std::string> BlobBatchReader::splitAnswers(std::string_view output,
                                                                 const std::vector<std::string>& specs) {
    std::map<std::string, std::string> texts;
    std::size_t offset = 0;
    for (const auto& spec : specs) {
        if (offset >= output.size()) break;
        const auto newline = output.find('\n', offset);
        if (newline == std::string_view::npos) break;
        const auto header = output.substr(offset, newline - offset);
        offset = newline + 1;
        const auto fields = platform::UnicodeText::isValidUtf8(header) ? blankSeparated(header)
                                                                       : std::vector<std::string_view>{};
        if (fields.size() < 3) continue;
        const auto size = sizeField(fields[2]);
        if (!size) continue;
        if (*size < 0 || offset + static_cast<std::size_t>(*size) > output.size()) break;
        const auto content = output.substr(offset, static_cast<std::size_t>(*size));
        if (platform::UnicodeText::isValidUtf8(content)) texts[spec] = std::string(content);
        offset += content.size();
        if (offset < output.size() && output[offset] == '\n') ++offset;
    }
    return texts;
}

std::map<std::string, std::string> BlobBatchReader::read(const std::filesystem::path& root,
                                                         const std::vector<std::string>& specs) {
    auto asked = askable(specs);
    if (asked.empty()) return {};
    // Whatever complete answers arrived before a time-out are still used.
    const auto result = ProcessRunner::runBlocking(gitExecutablePath(), argv("cat-file", "--batch"), options(root, asked));
    return splitAnswers(result.stdout, asked);
}

boost::asio::awaitable<std::map<std::string, std::string>> BlobBatchReader::readAsync(std::filesystem::path root,
                                                                                      std::vector<std::string> specs) {
    auto asked = askable(specs);
    if (asked.empty()) co_return std::map<std::string, std::string>{};
    auto runOptions = options(root, asked);
    ProcessRunnerResult result;
    try {
        // Awaited through its pidfd: no pool thread waits on git meanwhile.
        auto executable = co_await gitExecutablePathOffLoop();
        auto batch = argv("cat-file", "--batch");
        result = co_await ProcessRunner::run(std::move(executable), std::move(batch), std::move(runOptions));
    } catch (const std::exception&) {
        // No answers, as for any failed batch; the kept git may have gone, so the next run looks again.
        forgetGitExecutablePath();
        co_return std::map<std::string, std::string>{};
    }
    co_return splitAnswers(result.stdout, asked);
}

std::vector<std::string> BlobBatchReader::askable(const std::vector<std::string>& specs) {
    // A name holding a line break would shift every later answer: it is not asked.
    std::vector<std::string> asked;
    for (const auto& spec : specs)
        if (spec.find('\n') == std::string::npos) asked.push_back(spec);
    return asked;
}

ProcessRunner::Options BlobBatchReader::options(const std::filesystem::path& root, const std::vector<std::string>& asked) {
    std::string input;
    for (const auto& spec : asked) input += spec + "\n";
    ProcessRunner::Options options;
    options.cwd = root;
    options.timeout = deadline;
    options.input = std::move(input);
    options.outputLimit = answerLimit;
    return options;
}

}  // namespace tamzil::git
