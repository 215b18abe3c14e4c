// zlib inflation of gzip, zlib-wrapped and raw deflate bodies.
#include "Tamzil_Host/Preview/PreviewBodyInflater.hpp"

#include "Tamzil_Host/Preview/PreviewHeaderRules.hpp"

#include <zlib.h>

#include <stdexcept>

namespace tamzil::host {

struct PreviewBodyInflater::State {
    z_stream stream{};
    bool open = false;
    bool ended = false;
};

std::unique_ptr<PreviewBodyInflater> PreviewBodyInflater::forCoding(std::string_view contentEncoding) {
    const auto coding = previewLowered(contentEncoding);
    if (coding.find("gzip") == std::string::npos && coding.find("deflate") == std::string::npos) return nullptr;
    return std::make_unique<PreviewBodyInflater>();
}

PreviewBodyInflater::PreviewBodyInflater() : state_(std::make_unique<State>()) {
    // 15 + 32: a gzip or zlib header, told apart by the first bytes.
    if (inflateInit2(&state_->stream, 15 + 32) != Z_OK) throw std::runtime_error("cannot start decoding the body");
    state_->open = true;
}

PreviewBodyInflater::~PreviewBodyInflater() {
    if (state_->open) inflateEnd(&state_->stream);
}

void PreviewBodyInflater::restartRaw() {
    inflateEnd(&state_->stream);
    state_->stream = z_stream{};
    state_->open = inflateInit2(&state_->stream, -15) == Z_OK;
    if (!state_->open) throw std::runtime_error("cannot start decoding the body");
    triedRaw_ = true;
}

std::string PreviewBodyInflater::inflate(std::string_view encoded) {
    std::string decoded;
    if (state_->ended || encoded.empty()) return decoded;
    auto& stream = state_->stream;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(encoded.data()));
    stream.avail_in = static_cast<uInt>(encoded.size());
    char out[65536];
    while (stream.avail_in > 0 && !state_->ended) {
        stream.next_out = reinterpret_cast<Bytef*>(out);
        stream.avail_out = sizeof out;
        const int result = ::inflate(&stream, Z_NO_FLUSH);
        if (result == Z_DATA_ERROR && !sawOutput_ && !triedRaw_ && stream.total_in <= encoded.size()) {
            // Some servers send "deflate" without the zlib wrapper.
            restartRaw();
            stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(encoded.data()));
            stream.avail_in = static_cast<uInt>(encoded.size());
            continue;
        }
        if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR)
            throw std::runtime_error("the body's content encoding is corrupt");
        const auto produced = sizeof out - stream.avail_out;
        decoded.append(out, produced);
        if (produced > 0) sawOutput_ = true;
        if (result == Z_STREAM_END) state_->ended = true;
        if (result == Z_BUF_ERROR && produced == 0) break;
    }
    return decoded;
}

}  // namespace tamzil::host
