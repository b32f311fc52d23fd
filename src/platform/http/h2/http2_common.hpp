#pragma once
// What the client and the server sides of HTTP/2 share: nghttp2's error
// category, header fields for nghttp2, the callbacks both handle alike, and
// the bytes a stream holds for its reader (the loops that move the bytes are
// in http2_io.hpp). For the HTTP layer's .cpp files only (it brings in
// nghttp2).

#include <nghttp2/nghttp2.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/base/error.hpp"

namespace platform::http::detail {

// nghttp2's codes: library errors (negative, nghttp2_strerror's text) and
// HTTP/2 error codes (RST_STREAM, GOAWAY: "CANCEL", "PROTOCOL_ERROR").
const std::error_category& Http2Category();

// "http2: stream closed".
const Error& ErrStreamClosed();

// A field for nghttp2 that points into name and value: they must outlive the
// submit call that takes it.
nghttp2_nv MakeNv(std::string_view name, std::string_view value);
// A canonical field name as HTTP/2 sends it (ASCII lower case).
std::string LowerName(std::string_view name);
// A Content-Length value: decimal digits only, else -1.
int64_t ParseLength(std::string_view s);
// Fields that mean something only on an HTTP/1 connection (RFC 9113
// §8.2.2); a message carrying one is malformed in HTTP/2. By canonical name.
bool HopByHop(std::string_view canonical);
// The GOAWAY code for input that nghttp2_session_mem_recv refused with rv.
uint32_t GoawayCodeFor(ssize_t rv);

// What one end advertises for itself in its first SETTINGS and keeps.
struct SessionLimits {
  int32_t StreamWindow;      // each stream's receive window
  int32_t ConnectionWindow;  // the connection's
  uint32_t MaxFrameSize;     // largest frame we accept
  size_t MaxHeaderBytes;     // header list limit
};

// A session with the options both ends use (window updates go out by hand,
// as readers consume; a closed stream is forgotten at once, there being no
// priority tree to keep it for) and those that configure adds; then our
// SETTINGS, the role's own entry first, and our connection window. nghttp2's
// error (negative) or 0; *ng stays null only when the session could not be
// made.
int NewSession(nghttp2_session** ng, bool server, nghttp2_session_callbacks* callbacks, void* user,
               const SessionLimits& ours, nghttp2_settings_entry roleEntry,
               const std::function<void(nghttp2_option*)>& configure);

// nghttp2's data_source_read_length_callback: DATA frames as large as the
// windows and the peer's frame size allow (nghttp2 stops at 16 KiB otherwise).
ssize_t MaxDataLength(nghttp2_session*, uint8_t, int32_t, int32_t sessionWindow, int32_t streamWindow,
                      uint32_t maxFrame, void*);

// The callbacks table of a session whose user_data is a T: each callback
// is passed on to the member of T of the same name (sendData gets the
// stream's data source, onLibraryError nghttp2's code and text), and DATA
// frames are sized by MaxDataLength. Made once per T.
template <class T>
void SetSessionCallbacks(nghttp2_session_callbacks* c);

template <class T>
nghttp2_session_callbacks* SessionCallbacks() {
  static nghttp2_session_callbacks* table = [] {
    nghttp2_session_callbacks* c = nullptr;
    nghttp2_session_callbacks_new(&c);
    SetSessionCallbacks<T>(c);
    return c;
  }();
  return table;
}

template <class T>
void SetSessionCallbacks(nghttp2_session_callbacks* c) {
  nghttp2_session_callbacks_set_on_begin_headers_callback(
      c, [](nghttp2_session*, const nghttp2_frame* frame, void* user) {
        return static_cast<T*>(user)->onBeginHeaders(frame);
      });
  nghttp2_session_callbacks_set_on_header_callback(
      c, [](nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen, const uint8_t* value,
            size_t valuelen, uint8_t, void* user) {
        return static_cast<T*>(user)->onHeader(frame,
                                               std::string_view(reinterpret_cast<const char*>(name), namelen),
                                               std::string_view(reinterpret_cast<const char*>(value), valuelen));
      });
  nghttp2_session_callbacks_set_on_frame_recv_callback(
      c, [](nghttp2_session*, const nghttp2_frame* frame, void* user) {
        return static_cast<T*>(user)->onFrameRecv(frame);
      });
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
      c, [](nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
        return static_cast<T*>(user)->onDataChunk(id, data, len);
      });
  nghttp2_session_callbacks_set_on_stream_close_callback(
      c, [](nghttp2_session*, int32_t id, uint32_t code, void* user) {
        return static_cast<T*>(user)->onStreamClose(id, code);
      });
  nghttp2_session_callbacks_set_on_frame_send_callback(
      c, [](nghttp2_session*, const nghttp2_frame* frame, void* user) {
        return static_cast<T*>(user)->onFrameSend(frame);
      });
  nghttp2_session_callbacks_set_on_frame_not_send_callback(
      c, [](nghttp2_session*, const nghttp2_frame* frame, int code, void* user) {
        return static_cast<T*>(user)->onFrameNotSend(frame, code);
      });
  nghttp2_session_callbacks_set_send_data_callback(
      c, [](nghttp2_session*, nghttp2_frame* frame, const uint8_t* hd, size_t length, nghttp2_data_source* source,
            void* user) { return static_cast<T*>(user)->sendData(frame, hd, length, source); });
  nghttp2_session_callbacks_set_error_callback2(c, [](nghttp2_session*, int code, const char* msg, size_t len, void* user) {
    static_cast<T*>(user)->onLibraryError(code, std::string_view(msg, len));
    return 0;
  });
  nghttp2_session_callbacks_set_data_source_read_length_callback(c, MaxDataLength);
}

// Bytes a stream holds for a reader that has not asked for them yet, oldest
// first. Taking from the front moves nothing; the room taken is given back
// once it is large and most of the buffer.
class PendingBytes {
 public:
  bool empty() const { return pos_ == buf_.size(); }
  size_t size() const { return buf_.size() - pos_; }
  // All that is held, until the next change.
  std::span<const char> view() const { return std::span<const char>(buf_.data() + pos_, size()); }

  void Append(const char* p, size_t n);
  // Moves up to dst.size() bytes from the front into dst; how many.
  size_t Take(std::span<char> dst);
  // Drops what is held and keeps the memory.
  void Clear() {
    buf_.clear();
    pos_ = 0;
  }
  // Drops what is held and frees the memory.
  void Release() {
    buf_ = {};
    pos_ = 0;
  }

 private:
  std::vector<char> buf_;
  size_t pos_ = 0;
};

}  // namespace platform::http::detail
