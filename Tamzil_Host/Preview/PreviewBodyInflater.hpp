// Decodes a gzip or deflate body as it arrives, in bounded pieces, so that bodies are relayed decoded.
#pragma once

#include <cstddef>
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

    // Hands over the next encoded piece; give one only when wantsInput().
    void give(std::string encoded);
    // At most `most` decoded bytes of what was given; empty when it needs more (or the body
    // ended). Throws std::runtime_error on corrupt data.
    std::string take(std::size_t most);
    // Everything given is decoded (or the coded body ended and the rest is ignored).
    bool wantsInput() const;

private:
    struct State;
    void restartRaw();
    void consumed(std::size_t count);
    std::unique_ptr<State> state_;
    std::string input_;
    std::size_t offset_ = 0;
    // What was read before the body's wrapper was known, to start again as raw deflate.
    std::string beforeWrapper_;
    bool wrapperKnown_ = false;
};

}  // namespace tamzil::host
