// zlib inflation of gzip, zlib-wrapped and raw deflate bodies, never more out than asked for.
#include "Tamzil_Host/Preview/PreviewBodyInflater.hpp"

#include "Tamzil_Host/Preview/PreviewHeaderRules.hpp"

#include <zlib.h>

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace tamzil::host {

namespace {
// A wrapper shows itself in its first bytes: a body that has given no output by then is not retried as raw.
constexpr std::size_t previewWrapperBytes = 64 * 1024;
}

struct PreviewBodyInflater::State {
    z_stream stream{};
    bool open = false;
    bool ended = false;
    // The last call filled its room: zlib may hold more output though every byte given was taken.
    bool outputHeld = false;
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

void PreviewBodyInflater::give(std::string encoded) {
    if (offset_ >= input_.size()) {
        input_ = std::move(encoded);
    } else {
        input_.erase(0, offset_);
        input_ += encoded;
    }
    offset_ = 0;
}

bool PreviewBodyInflater::wantsInput() const {
    return state_->ended || (offset_ >= input_.size() && !state_->outputHeld);
}

void PreviewBodyInflater::restartRaw() {
    inflateEnd(&state_->stream);
    state_->stream = z_stream{};
    state_->open = inflateInit2(&state_->stream, -15) == Z_OK;
    state_->outputHeld = false;
    if (!state_->open) throw std::runtime_error("cannot start decoding the body");
    // Some servers send "deflate" without the zlib wrapper: everything read so far is raw data.
    input_ = std::move(beforeWrapper_) + input_.substr(offset_);
    offset_ = 0;
    beforeWrapper_.clear();
    wrapperKnown_ = true;
}

void PreviewBodyInflater::consumed(std::size_t count) {
    if (!wrapperKnown_) beforeWrapper_.append(input_, offset_, count);
    if (beforeWrapper_.size() > previewWrapperBytes) {
        wrapperKnown_ = true;
        beforeWrapper_ = std::string();
    }
    offset_ += count;
}

std::string PreviewBodyInflater::take(std::size_t most) {
    std::string decoded;
    if (state_->ended) return decoded;
    decoded.resize(most);
    std::size_t produced = 0;
    auto& stream = state_->stream;
    constexpr std::size_t widest = std::numeric_limits<uInt>::max();
    while (produced < most && (offset_ < input_.size() || state_->outputHeld) && !state_->ended) {
        const auto available = std::min(input_.size() - offset_, widest);
        const auto room = std::min(most - produced, widest);
        stream.next_in = reinterpret_cast<Bytef*>(input_.data() + offset_);
        stream.avail_in = static_cast<uInt>(available);
        stream.next_out = reinterpret_cast<Bytef*>(decoded.data() + produced);
        stream.avail_out = static_cast<uInt>(room);
        const int result = ::inflate(&stream, Z_NO_FLUSH);
        const auto usedIn = available - stream.avail_in;
        const auto madeOut = room - stream.avail_out;
        consumed(usedIn);
        produced += madeOut;
        if (result == Z_DATA_ERROR && !wrapperKnown_) {
            restartRaw();
            continue;
        }
        if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR)
            throw std::runtime_error("the body's content encoding is corrupt");
        if (madeOut > 0 && !wrapperKnown_) {
            wrapperKnown_ = true;
            beforeWrapper_ = std::string();
        }
        if (result == Z_STREAM_END) state_->ended = true;
        state_->outputHeld = stream.avail_out == 0;
        // No progress with input and room left: nothing more comes of these bytes.
        if (usedIn == 0 && madeOut == 0) {
            offset_ = input_.size();
            state_->outputHeld = false;
        }
    }
    decoded.resize(produced);
    return decoded;
}

}  // namespace tamzil::host
