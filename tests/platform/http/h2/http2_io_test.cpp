#include "platform/http/h2/http2_io.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace platform::http::detail {
namespace {

// A client session with frames to send: its preface and SETTINGS, then a
// PING per call of queuePing.
struct FrameSource {
  nghttp2_session* ng = nullptr;
  FrameSource() {
    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_client_new(&ng, cb, nullptr);
    nghttp2_session_callbacks_del(cb);
    nghttp2_submit_settings(ng, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~FrameSource() { nghttp2_session_del(ng); }
  void queuePing(uint8_t n) {
    uint8_t data[8] = {n, n, n, n, n, n, n, n};
    nghttp2_submit_ping(ng, NGHTTP2_FLAG_NONE, data);
  }
};

std::string frames(FrameSource& src) {
  std::string out;
  for (;;) {
    const uint8_t* p = nullptr;
    ssize_t n = nghttp2_session_mem_send(src.ng, &p);
    if (n <= 0) return out;
    out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
  }
}

// A write loop's view of the batch: the socket takes piece bytes per write,
// and between writes the batch is topped up with a frame and a payload, as
// the loop does. Whatever the pieces, the bytes leave in order, each payload
// is reported once with all its bytes, and what is left is dropped with the
// exact rest.
TEST(WriteBatch, WrittenInAnyPiecesTheBytesLeaveInOrderAndEachPayloadIsCountedOnce) {
  for (size_t piece : {size_t{1}, size_t{7}, size_t{100}, size_t{4096}, size_t{1} << 20}) {
    SCOPED_TRACE(piece);
    FrameSource src, twin;  // twin makes the same frames, for the expected bytes
    WriteBatch<int> batch;
    std::map<int, size_t> reported, appended;
    std::string payloads[24], expected, wire;
    auto report = [&](int tag, size_t n) { reported[tag] += n; };

    int next = 1;
    auto topUp = [&] {
      if (next > 24) return;
      src.queuePing(static_cast<uint8_t>(next));
      twin.queuePing(static_cast<uint8_t>(next));
      ASSERT_EQ(batch.Collect(src.ng, 1 << 20), 0);
      expected += frames(twin);
      std::string& p = payloads[next - 1];
      p.assign(static_cast<size_t>(next) * 37, static_cast<char>('a' + next));
      batch.AppendPayload(p.data(), p.size(), next);
      appended[next] = p.size();
      expected += p;
      ++next;
    };
    for (int i = 0; i < 3; ++i) topUp();
    for (int writes = 0; !batch.empty() && writes < 100000; ++writes) {
      size_t left = piece;
      size_t before = batch.bytes();
      for (const auto& b : batch.Buffers()) {
        size_t n = std::min(left, b.size());
        wire.append(static_cast<const char*>(b.data()), n);
        left -= n;
        if (left == 0) break;
      }
      size_t taken = piece - left;
      batch.Consume(taken, report);
      ASSERT_EQ(batch.bytes(), before - taken);
      if (writes % 3 == 0) topUp();
      // Part way: what is left goes back to its owners.
      if (piece == 100 && next == 20) {
        batch.Drop(report);
        break;
      }
    }
    if (piece == 100) {
      EXPECT_TRUE(batch.empty());
      EXPECT_EQ(wire, expected.substr(0, wire.size()));
      EXPECT_EQ(reported, appended);  // written or dropped, every byte once
      continue;
    }
    EXPECT_EQ(wire, expected);
    EXPECT_EQ(reported, appended);
  }
}

}  // namespace
}  // namespace platform::http::detail
