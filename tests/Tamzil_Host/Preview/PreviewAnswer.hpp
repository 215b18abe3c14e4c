// One answer as the gateway sees it, gathered from the recorded messages of one session.
#pragma once

#include "TamzilProto/PreviewGateway.hpp"

#include <optional>
#include <string>
#include <vector>

namespace tamzil::testing {

struct PreviewAnswer {
    unsigned status = 0;
    std::vector<std::string> lines;
    bool streaming = false;
    std::string body;
    std::vector<std::string> chunks;  // data of every chunk, the end chunk last
    bool ended = false;

    static PreviewAnswer gather(const std::vector<proto::PreviewGateway::ClientMessage>& messages) {
        PreviewAnswer answer;
        for (const auto& message : messages) {
            if (message.has_http_response()) {
                const auto& response = message.http_response().response();
                answer.status = response.status();
                answer.lines.assign(response.header_lines().begin(), response.header_lines().end());
                answer.streaming = response.streaming();
                answer.body = response.body();
            } else if (message.has_http_body_chunk()) {
                answer.chunks.push_back(message.http_body_chunk().data());
                answer.body += message.http_body_chunk().data();
                answer.ended = message.http_body_chunk().end_of_stream();
            }
        }
        return answer;
    }

    std::optional<std::string> line(const std::string& name) const {
        for (const auto& line : lines)
            if (line.size() > name.size() + 1 && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0 &&
                line.compare(name.size(), 2, ": ") == 0)
                return line.substr(name.size() + 2);
        return std::nullopt;
    }
    std::vector<std::size_t> chunkSizes() const {
        std::vector<std::size_t> sizes;
        for (const auto& chunk : chunks) sizes.push_back(chunk.size());
        return sizes;
    }
};

}  // namespace tamzil::testing
