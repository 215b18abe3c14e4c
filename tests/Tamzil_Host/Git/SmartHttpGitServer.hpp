// git's own http-backend behind the loopback HTTPS test server, with Basic authentication.
#pragma once

#include "Tamzil_Host/Processes/ProcessRunner.hpp"
#include "tests/Platform/LocalHttpsServer.hpp"
#include "tests/support/TemporaryDirectory.hpp"

#include <openssl/evp.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

namespace tamzil::testing {

class SmartHttpGitServer {
public:
    // Repositories live under root as <owner>/<repo>.git; clients must send user:password.
    SmartHttpGitServer(std::filesystem::path root, std::string user, std::string password)
        : root_(std::move(root)), expected_("Basic " + base64(user + ":" + password)) {
        server_.handle("/*", [this](const LocalHttpsServer::Request& request) { return serve(request); });
        caFile_ = caFolder_.path() / "ca.pem";
        std::ofstream(caFile_) << server_.certificate();
    }

    // "127.0.0.1:<port>": what the host uses as the GitHub web host.
    std::string host() const {
        const std::string url = server_.url("");
        return url.substr(std::string("https://").size());
    }
    const std::filesystem::path& certificateFile() const { return caFile_; }
    int refusedRequests() const { return refused_; }
    int servedRequests() const { return served_; }

private:
    static std::string base64(const std::string& text) {
        std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
        const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                           reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
        out.resize(static_cast<std::size_t>(length));
        return out;
    }

    LocalHttpsServer::Answer serve(const LocalHttpsServer::Request& request) {
        const auto auth = request.headers.find("authorization");
        if (auth == request.headers.end() || auth->second != expected_) {
            ++refused_;
            return {401, "authentication required", false, {{"WWW-Authenticate", "Basic realm=\"git\""}}};
        }
        ++served_;
        const auto question = request.target.find('?');
        std::map<std::string, std::string> env{{"GIT_PROJECT_ROOT", root_.string()},
                                               {"GIT_HTTP_EXPORT_ALL", "1"},
                                               {"REQUEST_METHOD", request.method},
                                               {"PATH_INFO", request.target.substr(0, question)},
                                               {"QUERY_STRING", question == std::string::npos ? "" : request.target.substr(question + 1)},
                                               {"REMOTE_USER", "git"},
                                               {"REMOTE_ADDR", "127.0.0.1"},
                                               {"CONTENT_LENGTH", std::to_string(request.body.size())},
                                               {"PATH", "/usr/bin:/bin"},
                                               {"HOME", root_.string()}};
        for (const auto& [header, variable] : {std::pair{"content-type", "CONTENT_TYPE"},
                                               std::pair{"content-encoding", "HTTP_CONTENT_ENCODING"},
                                               std::pair{"git-protocol", "GIT_PROTOCOL"}})
            if (const auto found = request.headers.find(header); found != request.headers.end()) env[variable] = found->second;
        host::ProcessRunner::Options options;
        options.env = env;
        options.input = request.body;
        options.timeout = std::chrono::seconds(30);
        const auto result = host::ProcessRunner::runBlocking("/usr/lib/git-core/git-http-backend", {}, options);
        // CGI: header lines, an empty line, the body.
        std::string out = result.stdout;
        auto end = out.find("\r\n\r\n");
        std::size_t skip = 4;
        if (end == std::string::npos) {
            end = out.find("\n\n");
            skip = 2;
        }
        LocalHttpsServer::Answer answer{200, "", false, {}};
        if (end == std::string::npos) return {500, result.stderr, false, {}};
        std::string headers = out.substr(0, end);
        answer.body = out.substr(end + skip);
        std::size_t start = 0;
        while (start < headers.size()) {
            auto lineEnd = headers.find('\n', start);
            if (lineEnd == std::string::npos) lineEnd = headers.size();
            std::string line = headers.substr(start, lineEnd - start);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            start = lineEnd + 1;
            const auto colon = line.find(':');
            if (colon == std::string::npos) continue;
            const std::string name = line.substr(0, colon);
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            if (name == "Status")
                answer.status = static_cast<unsigned>(std::stoi(value));
            else
                answer.headers.emplace_back(name, value);
        }
        return answer;
    }

    std::filesystem::path root_;
    std::string expected_;
    TemporaryDirectory caFolder_;
    std::filesystem::path caFile_;
    std::atomic<int> refused_{0};
    std::atomic<int> served_{0};
    LocalHttpsServer server_;
};

}  // namespace tamzil::testing
