#pragma once
// The loops that move an HTTP/2 session's bytes, for both ends: the write
// loop with its gathered, rolling batch, and the read loop. Each end is the
// loops' role: it decides when they end and what the bytes mean. For the
// HTTP layer's .cpp files only (it brings in nghttp2 and Asio).

#include <nghttp2/nghttp2.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/context/task.hpp"
#include "platform/context/waker.hpp"
#include "platform/net/conn.hpp"

namespace platform::http::detail {

// The most a write loop gathers before it writes: the batch is topped up to
// this between writes.
inline constexpr size_t kMaxWriteBatch = 2 << 20;

// The bytes waiting to be written: what nghttp2 serialises, copied (its
// buffer is reused by its next call), and DATA payloads by pointer
// (NO_COPY), each with a tag for whoever must learn when it was written.
// Written from the front, in whatever pieces the socket takes, while frames
// are added at the back.
template <class Tag>
class WriteBatch {
 public:
  struct Segment {
    const char* ext;  // a payload outside the batch, or null: the batch's own bytes [off, off + len)
    size_t off;
    size_t len;
    Tag tag;  // a payload's; empty for the batch's own bytes
  };

  void Reserve(size_t n) { own_.reserve(n); }
  // Frees the memory (a session that ends may sit in a pool for a while).
  void Release() {
    own_ = {};
    segs_ = {};
    iov_ = {};
    head_ = skip_ = bytes_ = 0;
  }

  bool empty() const { return bytes_ == 0; }
  // Bytes not written yet.
  size_t bytes() const { return bytes_; }

  // Frames from nghttp2 until the batch holds max bytes or nghttp2 has none
  // ready; nghttp2's error (negative), or 0.
  int Collect(nghttp2_session* ng, size_t max) {
    compact();
    while (bytes_ < max) {
      const uint8_t* p = nullptr;
      ssize_t n = nghttp2_session_mem_send(ng, &p);
      if (n < 0) return static_cast<int>(n);
      if (n == 0) break;
      AppendOwned(p, static_cast<size_t>(n));
    }
    return 0;
  }

  void AppendOwned(const uint8_t* p, size_t n) {
    size_t off = own_.size();
    own_.insert(own_.end(), p, p + n);
    if (segs_.size() > head_ && !segs_.back().ext && segs_.back().off + segs_.back().len == off) {
      segs_.back().len += n;
    } else {
      segs_.push_back(Segment{nullptr, off, n, Tag{}});
    }
    bytes_ += n;
  }

  void AppendPayload(const char* p, size_t n, Tag tag) {
    segs_.push_back(Segment{p, 0, n, std::move(tag)});
    bytes_ += n;
  }

  // A DATA frame from nghttp2's send_data callback: its 9-byte header hd and
  // padding, around the length payload bytes that payload(length) appends
  // with AppendPayload.
  template <class Payload>
  void AppendDataFrame(const nghttp2_frame& frame, const uint8_t* hd, size_t length, Payload&& payload) {
    size_t padlen = frame.data.padlen;
    AppendOwned(hd, 9);
    if (padlen > 0) {
      auto padLength = static_cast<uint8_t>(padlen - 1);
      AppendOwned(&padLength, 1);
    }
    if (length > 0) payload(length);
    if (padlen > 1) {
      static constexpr std::array<uint8_t, 256> kZeros{};
      AppendOwned(kZeros.data(), padlen - 1);
    }
  }

  // The gather list of what is not written yet; valid until the batch
  // changes.
  std::span<const boost::asio::const_buffer> Buffers() {
    iov_.clear();
    for (size_t i = head_; i < segs_.size(); ++i) {
      const Segment& s = segs_[i];
      size_t skip = i == head_ ? skip_ : 0;
      const char* p = s.ext ? s.ext : reinterpret_cast<const char*>(own_.data()) + s.off;
      iov_.emplace_back(p + skip, s.len - skip);
    }
    return iov_;
  }

  // The first n bytes were written: done(tag, bytes) for each payload they
  // reach, in order.
  template <class Done>
  void Consume(size_t n, Done&& done) {
    bytes_ -= n;
    while (n > 0) {
      Segment& s = segs_[head_];
      size_t part = std::min(n, s.len - skip_);
      if (s.ext) done(s.tag, part);
      n -= part;
      skip_ += part;
      if (skip_ == s.len) {
        ++head_;
        skip_ = 0;
      }
    }
    if (bytes_ == 0) clear();
  }

  // Nothing more will be written: done(tag, bytes) for each payload not
  // written, then the batch is empty.
  template <class Done>
  void Drop(Done&& done) {
    for (size_t i = head_; i < segs_.size(); ++i) {
      const Segment& s = segs_[i];
      if (s.ext) done(s.tag, s.len - (i == head_ ? skip_ : 0));
    }
    clear();
  }

 private:
  void clear() {
    own_.clear();
    segs_.clear();
    head_ = skip_ = bytes_ = 0;
  }

  // Forgets what was written, so that a batch that never runs dry does not
  // grow: the segments behind the head go, and the batch's own bytes before
  // the first that is still needed.
  void compact() {
    if (head_ == 0 && skip_ == 0) return;
    if (head_ == segs_.size()) {
      clear();
      return;
    }
    Segment& first = segs_[head_];
    if (first.ext) {
      first.ext += skip_;
    } else {
      first.off += skip_;
    }
    first.len -= skip_;
    skip_ = 0;
    segs_.erase(segs_.begin(), segs_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
    size_t keepFrom = own_.size();
    for (const auto& s : segs_) {
      if (!s.ext) {
        keepFrom = s.off;
        break;
      }
    }
    if (keepFrom == 0) return;
    own_.erase(own_.begin(), own_.begin() + static_cast<std::ptrdiff_t>(keepFrom));
    for (auto& s : segs_) {
      if (!s.ext) s.off -= keepFrom;
    }
  }

  std::vector<uint8_t> own_;
  std::vector<Segment> segs_;
  std::vector<boost::asio::const_buffer> iov_;
  size_t head_ = 0;   // the first segment not fully written
  size_t skip_ = 0;   // bytes of it written
  size_t bytes_ = 0;  // not written yet
};

// A session's write loop and what wakes it. The loop gathers frames into
// its batch and writes them as the connection takes them, topping the batch
// up before each write, so that a socket that takes a little at a time
// still gets one call per chance, with as much as it can take. It parks
// when nghttp2 has nothing to send.
//
// Its role R (the session) is asked, in this order on each turn:
//   bool WriterStopped()              no more I/O: the loop ends
//   void BeforeCollect()              frames are about to be collected
//   void CollectFailed(int rv)        nghttp2 failed with rv: the loop ends
//   bool NothingToSend()              nothing is ready: true ends the loop,
//                                     false parks it until Wake
//   void BeforeWrite()                a write is about to start
//   void PayloadWritten(Tag&, size_t) payload bytes that went out
//   bool AfterWrite(size_t n)         a write of n bytes succeeded: true
//                                     ends the loop
//   void WriteFailed(const Error&)    a write failed (the role drops the
//                                     batch): the loop ends
template <class Tag>
class FrameWriter {
 public:
  using Batch = WriteBatch<Tag>;

  explicit FrameWriter(const boost::asio::any_io_executor& ex) : wake_(ex) {}

  Batch& batch() { return batch_; }
  // Woken and not yet parked again.
  bool Signaled() const { return signaled_; }
  // A write is in flight: its bytes are the connection's to count.
  bool InWrite() const { return inWrite_; }

  // Wakes the loop (it may be about to end).
  void Wake() {
    signaled_ = true;
    wake_.Wake();
  }
  // Wakes a parked loop when nghttp2 has something to send or the session
  // may be over, or when more (the role has work of its own for it).
  void Signal(nghttp2_session* ng, bool more = false) {
    if (!parked_ || signaled_ || !ng) return;
    if (more || nghttp2_session_want_write(ng) || !nghttp2_session_want_read(ng)) Wake();
  }

  template <class Role>
  Task<void> Run(Conn& conn, nghttp2_session* ng, Role& role) {
    for (;;) {
      if (role.WriterStopped()) break;
      role.BeforeCollect();
      if (int rv = batch_.Collect(ng, kMaxWriteBatch); rv < 0) {
        role.CollectFailed(rv);
        break;
      }
      if (batch_.empty()) {
        if (role.NothingToSend()) break;
        parked_ = true;
        signaled_ = false;
        co_await wake_.Wait();
        parked_ = false;
        continue;
      }
      role.BeforeWrite();
      inWrite_ = true;
      auto n = co_await conn.WriteSome(batch_.Buffers());
      inWrite_ = false;
      if (!n) {
        role.WriteFailed(n.error());
        break;
      }
      batch_.Consume(*n, [&](Tag& tag, size_t len) { role.PayloadWritten(tag, len); });
      if (role.AfterWrite(*n)) break;
    }
  }

 private:
  Batch batch_;
  Waker wake_;
  bool parked_ = false;
  bool signaled_ = false;
  bool inWrite_ = false;
};

// A session's read loop: reads into buf and hands each read to the role R,
// until it ends. R is asked:
//   bool ReadStopped()                after every read: the loop ends
//   void ReadFailed(const Error&)     the read failed or the peer hung up:
//                                     the loop ends
//   bool Dropping()                   the input is only read to be dropped
//                                     (the session is ending); past
//                                     dropLimit bytes, DroppedEnough() and
//                                     the loop ends
//   Task<void> Feed(std::span<const char>)
//   bool YieldAfterFeed()             let the thread's other tasks run
//                                     before the next read
template <class Role>
Task<void> RunReadLoop(Conn& conn, std::span<char> buf, size_t dropLimit, Role& role) {
  size_t dropped = 0;
  for (;;) {
    auto n = co_await conn.ReadSome(buf);
    if (role.ReadStopped()) break;
    if (!n) {
      role.ReadFailed(n.error());
      break;
    }
    if (role.Dropping()) {
      if ((dropped += *n) > dropLimit) {
        role.DroppedEnough();
        break;
      }
      continue;
    }
    co_await role.Feed(std::span<const char>(buf.data(), *n));
    if (role.ReadStopped()) break;
    if (role.YieldAfterFeed()) co_await boost::asio::post(conn.executor(), boost::asio::use_awaitable);
  }
}

}  // namespace platform::http::detail
