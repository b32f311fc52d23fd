#pragma once
// What both ends of HTTP/1.1 share of a body's framing: the chunked coding,
// read by a decoder that hands out the data where it lies, and written (a
// chunk's size line, the last chunk). For the HTTP layer's .cpp files.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/base/error.hpp"

namespace platform::http::detail {

// "malformed chunked encoding".
const Error& ErrMalformedChunk();

// A chunk-size line (with extensions) or a trailer line longer than this is refused.
inline constexpr size_t kMaxChunkLine = 4096;

// Reads a chunked body (RFC 9112 §7.1) from the bytes as they arrive. The
// caller keeps the buffer: Decode is shown what is buffered, says how much
// of it it used, and which part of that is body. Trailer fields are read
// and dropped, up to maxTrailerBytes in all. Every line of the framing (a
// size with its extensions, the end of a chunk's data, a trailer field)
// ends with CRLF: a bare CR or LF anywhere in one makes the body malformed,
// whichever end of a connection reads it.
class ChunkedDecoder {
 public:
  explicit ChunkedDecoder(size_t maxTrailerBytes = 64 << 10) : maxTrailer_(maxTrailerBytes) {}

  struct Step {
    size_t used = 0;             // bytes of the input consumed, framing and data
    std::span<const char> data;  // the body bytes among them (at most max), maybe none
  };
  // Consumes framing from the front of in up to the next body bytes, and
  // hands out up to max of those; the end of the body, or the end of in,
  // stops it too. Nothing used and no data: a line is incomplete, and Decode
  // wants more input behind it. ErrMalformedChunk() for a bad line.
  Result<Step> Decode(std::string_view in, size_t max);
  // The last chunk and the trailer were read.
  bool done() const { return state_ == State::kDone; }
  // Body bytes of the current chunk still to come (0 between chunks): they
  // may be read straight where they are wanted, and handed back to the
  // decoder as taken (TookData, at most DataDue()).
  uint64_t DataDue() const { return state_ == State::kData ? remaining_ : 0; }
  void TookData(size_t n);
  void Reset() { *this = ChunkedDecoder(maxTrailer_); }

 private:
  enum class State { kSize, kData, kDataEnd, kTrailer, kDone };
  State state_ = State::kSize;
  uint64_t remaining_ = 0;  // of the current chunk
  size_t trailerBytes_ = 0;
  size_t maxTrailer_;
};

// Room for the longest chunk-size line ChunkSizeLine writes.
inline constexpr size_t kChunkSizeLineMax = 18;
// "<hex>\r\n" for a chunk of n bytes, into out; its length.
size_t ChunkSizeLine(char* out, size_t n);
// The last chunk with no trailer.
inline constexpr std::string_view kLastChunk = "0\r\n\r\n";

}  // namespace platform::http::detail
