// Decodes a gzip or deflate body as it arrives, so that bodies are relayed decoded.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace tamzil::host {

class PreviewBodyInflater {
public:
    // nullptr when the coding is neither "gzip" nor "deflate" (nothing to decode).
    static std::unique_ptr<PreviewBodyInflater> forCoding(std::string_view contentEncoding);

    PreviewBodyInflater();
    ~PreviewBodyInflater();
    PreviewBodyInflater(const PreviewBodyInflater&) = delete;
    PreviewBodyInflater& operator=(const PreviewBodyInflater&) = delete;

    // The decoded bytes of the next piece; throws std::runtime_error on corrupt data.
    std::string inflate(std::string_view encoded);

private:
    struct State;
    void restartRaw();
    std::unique_ptr<State> state_;
    bool sawOutput_ = false;
    bool triedRaw_ = false;
};

}  // namespace tamzil::host
