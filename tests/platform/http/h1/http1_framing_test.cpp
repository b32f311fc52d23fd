/*
 * Tests the chunked transfer-coding decoder and the chunk size-line writer. The decode helper
 * drives ChunkedDecoder the way a connection would. It grows a buffer piece by piece and calls
 * Decode on it until the decoder reports done, fails, or the input runs out. Every table case runs
 * under every mix of piece size, read limit and direct data reads, so the outcome must not depend
 * on where the bytes are cut. Separate tests check the decoder's trailer bound and the exact bytes
 * of written size lines.
 */
#include "platform/http/h1/http1_framing.hpp"

#include <gtest/gtest.h>

#include <string>

namespace platform::http::detail {
namespace {

// The three outcomes decode can end in. kIncomplete means the input ran out before the decoder was
// done, with no error seen.
enum class End { kDone, kMalformed, kIncomplete };

struct Decoded {
  std::string body;
  End end = End::kIncomplete;
  size_t left = 0;  // input bytes after the body's end
};

// Feeds input as a connection would: piece bytes more at a time, the unused
// rest kept in front of the next piece; data taken at most max at a time.
// direct: with nothing buffered, a chunk's data is read straight from the
// input, as a reader does into its caller's buffer, and handed back taken.
Decoded decode(const std::string& input, size_t piece, size_t max, size_t maxTrailer = 64 << 10,
               bool direct = false) {
  ChunkedDecoder dec(maxTrailer);
  Decoded out;
  std::string buffered;
  size_t fed = 0;
  for (;;) {
    // Direct reads happen only while nothing is buffered. Buffered bytes come before the unread
    // input, so taking data straight from the input then would reorder the body. TookData tells
    // the decoder that n data bytes were consumed outside Decode.
    if (direct && buffered.empty() && dec.DataDue() > 0 && fed < input.size()) {
      // The read is bounded by the piece size, the read limit, what the current chunk still owes
      // and the input left. For example, piece 3, max 4, 5 bytes due and 10 bytes left gives 3.
      size_t n = static_cast<size_t>(std::min<uint64_t>({piece, max, dec.DataDue(), input.size() - fed}));
      out.body.append(input, fed, n);
      fed += n;
      dec.TookData(n);
      continue;
    }
    auto step = dec.Decode(buffered, max);
    if (!step) {
      // A failure must be the malformed-chunk error. Any other error fails the test as well as
      // ending the decode as kMalformed.
      EXPECT_EQ(step.error(), ErrMalformedChunk());
      out.end = End::kMalformed;
      return out;
    }
    out.body.append(step->data.data(), step->data.size());
    // Only the bytes Decode reports as used are dropped. The rest, possibly a line cut in half,
    // stays at the front and is joined by the next piece.
    buffered.erase(0, step->used);
    if (dec.done()) {
      out.end = End::kDone;
      // Bytes past the body are those still buffered plus those never fed. For "the next request
      // stays", that is the 16 bytes of the GET request line with its CRLF.
      out.left = buffered.size() + (input.size() - fed);
      return out;
    }
    // Progress without completion means decoding again from the buffer before feeding more, since
    // a whole further chunk may already be buffered.
    if (step->used > 0) continue;
    // No progress and no input left: the result keeps the default kIncomplete with whatever body
    // came out so far.
    if (fed == input.size()) return out;  // incomplete
    size_t n = std::min(piece, input.size() - fed);
    buffered.append(input, fed, n);
    fed += n;
  }
}

TEST(ChunkedDecoder, DecodesWhateverThePiecesAndReadSizes) {
  struct Case {
    std::string name;
    std::string input;
    End end;
    std::string body;  // when done
    size_t left = 0;
  };
  // A size line whose extension alone is kMaxChunkLine bytes, so the line passes the limit while
  // being otherwise well formed and fully ended.
  const std::string longExt = "1;" + std::string(kMaxChunkLine, 'e') + "\r\nx\r\n0\r\n\r\n";
  const Case cases[] = {
      {"two chunks", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", End::kDone, "hello world"},
      {"upper-case hex and extensions", "A;name=v;q=\"x\"\r\n0123456789\r\n0;end\r\n\r\n", End::kDone, "0123456789"},
      {"blanks before an extension", "3 \t;ext\r\nabc\r\n0\r\n\r\n", End::kDone, "abc"},
      {"trailer fields dropped", "2\r\nok\r\n0\r\nDigest: x\r\nMore: y\r\n\r\n", End::kDone, "ok"},
      {"the next request stays", "1\r\nz\r\n0\r\n\r\nGET / HTTP/1.1\r\n", End::kDone, "z", 16},
      {"empty body", "0\r\n\r\n", End::kDone, ""},
      {"size past 63 bits", "8000000000000000\r\n", End::kMalformed, ""},
      {"size past 64 bits", "1ffffffffffffffff\r\n", End::kMalformed, ""},
      {"not hex", "zz\r\n", End::kMalformed, ""},
      {"prefixed hex", "0x5\r\nhello\r\n0\r\n\r\n", End::kMalformed, ""},
      {"sign", "-5\r\n", End::kMalformed, ""},
      {"blank before the size", " 5\r\nhello\r\n0\r\n\r\n", End::kMalformed, ""},
      {"empty size line", "\r\n", End::kMalformed, ""},
      {"data longer than its size", "2\r\nabc\r\n0\r\n\r\n", End::kMalformed, ""},
      {"line past the limit", longExt, End::kMalformed, ""},
      {"line past the limit, unended", "1;" + std::string(kMaxChunkLine + 10, 'e'), End::kMalformed, ""},
      // A line ends with CRLF only: a bare LF or CR would end it for some
      // peers and not for others.
      {"bare LF ends the size line", "5\nhello\r\n0\r\n\r\n", End::kMalformed, ""},
      {"bare LF ends the last chunk", "0\n\r\n", End::kMalformed, ""},
      {"bare LF in an extension", "0;x\n\r\nGET / HTTP/1.1\r\n\r\n", End::kMalformed, ""},
      {"bare LF ends a trailer field", "0\r\nX: a\n\r\nGET / HTTP/1.1\r\n\r\n", End::kMalformed, ""},
      {"bare LF ends the trailer", "0\r\n\nGET / HTTP/1.1\r\n\r\n", End::kMalformed, ""},
      {"bare LF after the data", "1\r\nz\n0\r\n\r\n", End::kMalformed, ""},
      {"bare CR in an extension", "0;x\ry\r\n\r\n", End::kMalformed, ""},
      {"bare CR in a trailer field", "0\r\nX: a\rb\r\n\r\n", End::kMalformed, ""},
      {"bare CR before CRLF", "0\r\r\n\r\n", End::kMalformed, ""},
      {"bare CR ends the trailer", "0\r\n\r0\r\n\r\n", End::kMalformed, ""},
      {"cut after a line's CR", "1\r\nz\r", End::kIncomplete, ""},
      {"cut in the data", "5\r\nhel", End::kIncomplete, ""},
      {"cut before the trailer's end", "0\r\nX: 1\r\n", End::kIncomplete, ""},
  };
  for (const auto& c : cases) {
    // Each case runs 4 piece sizes, 3 read limits and 2 data modes, 24 runs in all. Piece 1 cuts
    // every line at every byte, and the last piece size feeds the whole input in one go.
    for (size_t piece : {size_t{1}, size_t{3}, size_t{4096}, c.input.size()}) {
      for (size_t max : {size_t{1}, size_t{4}, size_t{1} << 20}) {
        for (bool direct : {false, true}) {
          SCOPED_TRACE(c.name + ", pieces of " + std::to_string(piece) + ", reads of " + std::to_string(max) +
                       (direct ? ", data read direct" : ""));
          Decoded d = decode(c.input, piece, max, 64 << 10, direct);
          EXPECT_EQ(d.end, c.end);
          // Body and leftover count are compared only on success, since a malformed or cut input
          // may have given up part of its body first.
          if (c.end == End::kDone) {
            EXPECT_EQ(d.body, c.body);
            EXPECT_EQ(d.left, c.left);
          }
        }
      }
    }
  }
}

TEST(ChunkedDecoder, TrailerIsBounded) {
  std::string trailer;
  // 100 fields of 16 or 17 bytes each make a 1690-byte trailer. That fits a 4096-byte bound and
  // passes a 1000-byte one.
  for (int i = 0; i < 100; ++i) trailer += "Field-" + std::to_string(i) + ": value\r\n";
  std::string input = "1\r\nx\r\n0\r\n" + trailer + "\r\n";
  EXPECT_EQ(decode(input, input.size(), 1024, 4096).end, End::kDone);
  EXPECT_EQ(decode(input, input.size(), 1024, 1000).end, End::kMalformed);
}

TEST(ChunkedDecoder, SizeLines) {
  char line[kChunkSizeLineMax];
  // The expected lines are lower-case hex with no leading zeros, then CRLF; ChunkSizeLine returns
  // the length written. For SIZE_MAX the test expects all sixteen f digits.
  EXPECT_EQ(std::string(line, ChunkSizeLine(line, 0)), "0\r\n");
  EXPECT_EQ(std::string(line, ChunkSizeLine(line, 0x1f00)), "1f00\r\n");
  EXPECT_EQ(std::string(line, ChunkSizeLine(line, SIZE_MAX)), "ffffffffffffffff\r\n");
}

}  // namespace
}  // namespace platform::http::detail
