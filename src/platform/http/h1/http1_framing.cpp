/*
 * Decodes and writes the HTTP/1.1 chunked body coding. Decode runs a state machine: size line,
 * data, the CRLF after the data, then the next size line; after a zero size it reads trailer lines
 * until done. remaining_ carries the current chunk's unread bytes across calls. A caller that
 * reads chunk data itself reports it through TookData.
 */
#include "platform/http/h1/http1_framing.hpp"

#include <algorithm>
#include <charconv>
#include <climits>

namespace platform::http::detail {

const Error& ErrMalformedChunk() {
  static const Error e("malformed chunked encoding");
  return e;
}

Result<ChunkedDecoder::Step> ChunkedDecoder::Decode(std::string_view in, size_t max) {
  Step step;
  for (;;) {
    std::string_view rest = in.substr(step.used);
    if (state_ == State::kDone) return step;
    if (state_ == State::kData) {
      if (rest.empty() || max == 0) return step;
      // Three limits apply: with 10 bytes buffered, max 4 and 7 left in the chunk, n is 4, leaving
      // 3 and the state still kData.
      size_t n = static_cast<size_t>(std::min<uint64_t>({rest.size(), max, remaining_}));
      step.data = std::span<const char>(rest.data(), n);
      step.used += n;
      remaining_ -= n;
      if (remaining_ == 0) state_ = State::kDataEnd;
      return step;
    }
    // Every other state reads one whole line, and a line ends with CRLF
    // alone: a bare CR or LF in it is refused, since a peer that reads it as
    // a line's end would frame the rest of the stream differently.
    size_t eol = rest.find_first_of("\r\n");
    // Either no line end is here yet, or the last buffered byte is a CR whose LF may still come,
    // so it waits unless the partial line is already too long.
    if (eol == rest.npos || (rest[eol] == '\r' && eol + 1 == rest.size())) {
      if (std::min(eol, rest.size()) > kMaxChunkLine) return std::unexpected(ErrMalformedChunk());
      return step;
    }
    if (rest[eol] != '\r' || rest[eol + 1] != '\n' || eol > kMaxChunkLine) {
      return std::unexpected(ErrMalformedChunk());
    }
    std::string_view line = rest.substr(0, eol);
    step.used += eol + 2;
    switch (state_) {
      case State::kSize: {
        std::string_view text = line.substr(0, line.find(';'));
        while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
        uint64_t size = 0;
        auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), size, 16);
        // Refuses an empty size, any non-hex character before ';' or trailing whitespace, and a
        // value past INT64_MAX.
        if (text.empty() || ec != std::errc() || p != text.data() + text.size() ||
            size > static_cast<uint64_t>(INT64_MAX)) {
          return std::unexpected(ErrMalformedChunk());
        }
        remaining_ = size;
        state_ = size == 0 ? State::kTrailer : State::kData;
        break;
      }
      case State::kDataEnd:
        if (!line.empty()) return std::unexpected(ErrMalformedChunk());
        state_ = State::kSize;
        break;
      case State::kTrailer:
        // Each trailer line counts with its CRLF, the final empty line included.
        if ((trailerBytes_ += eol + 2) > maxTrailer_) return std::unexpected(ErrMalformedChunk());
        if (line.empty()) state_ = State::kDone;
        break;
      case State::kData:
      case State::kDone:
        break;
    }
  }
}

void ChunkedDecoder::TookData(size_t n) {
  // Clamped to DataDue, so a caller that reports too much cannot underflow remaining_.
  remaining_ -= std::min<uint64_t>(n, DataDue());
  if (state_ == State::kData && remaining_ == 0) state_ = State::kDataEnd;
}

size_t ChunkSizeLine(char* out, size_t n) {
  // The hex digits may fill all but the last two bytes of kChunkSizeLineMax, which hold the CRLF.
  auto [p, ec] = std::to_chars(out, out + kChunkSizeLineMax - 2, n, 16);
  (void)ec;
  p[0] = '\r';
  p[1] = '\n';
  return static_cast<size_t>(p + 2 - out);
}

}  // namespace platform::http::detail
