/*
 * Shared HTTP/2 helpers used by both connection ends: they map nghttp2's codes to error text, turn
 * header fields into nghttp2's form and back, and judge incoming fields and lengths. NewSession
 * builds an nghttp2 session with fixed options and queues our first SETTINGS, and MaxDataLength
 * sizes outgoing DATA frames. PendingBytes queues a stream's received body bytes until its reader
 * takes them, reading from a moving front offset.
 */
#include "platform/http/h2/http2_common.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstring>

namespace platform::http::detail {

namespace {

class Nghttp2Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "nghttp2"; }
  std::string message(int ev) const override {
    // Negative values are nghttp2 library errors and the rest are HTTP/2 error codes, so one
    // category names both.
    return ev < 0 ? nghttp2_strerror(ev) : nghttp2_http2_strerror(static_cast<uint32_t>(ev));
  }
};

}  // namespace

const std::error_category& Http2Category() {
  // A single static instance, so error codes from every call share one category and compare equal.
  static const Nghttp2Category category;
  return category;
}

const Error& ErrStreamClosed() {
  static const Error e("http2: stream closed");
  return e;
}

nghttp2_nv MakeNv(std::string_view name, std::string_view value) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

std::string LowerName(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    // Only ASCII A to Z change, so "Content-Type" becomes "content-type" and other bytes pass
    // through.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

int64_t ParseLength(std::string_view s) {
  int64_t v = -1;
  // Empty input, trailing bytes ("12a"), overflow and a leading '-' all give -1.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v < 0) return -1;
  return v;
}

bool HopByHop(std::string_view canonical) {
  return canonical == "Connection" || canonical == "Keep-Alive" || canonical == "Proxy-Connection" ||
         canonical == "Transfer-Encoding" || canonical == "Upgrade";
}

uint32_t GoawayCodeFor(ssize_t rv) {
  if (rv == NGHTTP2_ERR_FLOODED || rv == NGHTTP2_ERR_TOO_MANY_CONTINUATIONS) return NGHTTP2_ENHANCE_YOUR_CALM;
  if (rv == NGHTTP2_ERR_HEADER_COMP) return NGHTTP2_COMPRESSION_ERROR;
  if (rv == NGHTTP2_ERR_CALLBACK_FAILURE || rv == NGHTTP2_ERR_NOMEM) return NGHTTP2_INTERNAL_ERROR;
  return NGHTTP2_PROTOCOL_ERROR;
}

int NewSession(nghttp2_session** ng, bool server, nghttp2_session_callbacks* callbacks, void* user,
               const SessionLimits& ours, nghttp2_settings_entry roleEntry,
               const std::function<void(nghttp2_option*)>& configure) {
  *ng = nullptr;
  nghttp2_option* opt = nullptr;
  if (int rv = nghttp2_option_new(&opt); rv != 0) return rv;
  nghttp2_option_set_no_auto_window_update(opt, 1);
  nghttp2_option_set_no_closed_streams(opt, 1);
  if (configure) configure(opt);
  int rv = server ? nghttp2_session_server_new2(ng, callbacks, user, opt)
                  : nghttp2_session_client_new2(ng, callbacks, user, opt);
  nghttp2_option_del(opt);
  if (rv != 0) {
    *ng = nullptr;
    return rv;
  }
  std::array<nghttp2_settings_entry, 4> settings{{
      roleEntry,
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(ours.StreamWindow)},
      {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, ours.MaxFrameSize},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(std::min<size_t>(ours.MaxHeaderBytes, UINT32_MAX))},
  }};
  // A failure here returns with *ng already set, and the caller still owns that session.
  if ((rv = nghttp2_submit_settings(*ng, NGHTTP2_FLAG_NONE, settings.data(), settings.size())) != 0) return rv;
  // The connection window is not a SETTINGS entry. Only a value above the default is applied, and
  // a smaller one keeps the default.
  if (ours.ConnectionWindow > NGHTTP2_INITIAL_CONNECTION_WINDOW_SIZE) {
    rv = nghttp2_session_set_local_window_size(*ng, NGHTTP2_FLAG_NONE, 0, ours.ConnectionWindow);
  }
  return rv;
}

ssize_t MaxDataLength(nghttp2_session*, uint8_t, int32_t, int32_t sessionWindow, int32_t streamWindow,
                      uint32_t maxFrame, void*) {
  // For example, windows of 1 MiB and 64 KiB with a 16384-byte max frame give 16384.
  int64_t n = std::min<int64_t>({sessionWindow, streamWindow, static_cast<int64_t>(maxFrame)});
  // A window of zero or less still yields 1.
  return static_cast<ssize_t>(std::max<int64_t>(n, 1));
}

void PendingBytes::Append(const char* p, size_t n) {
  // Everything was taken, so the buffer restarts at the front with nothing moved.
  if (pos_ > 0 && pos_ == buf_.size()) {
    Clear();
  } else if (pos_ >= (64 << 10) && pos_ * 2 >= buf_.size()) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
    pos_ = 0;
  }
  buf_.insert(buf_.end(), p, p + n);
}

size_t PendingBytes::Take(std::span<char> dst) {
  size_t n = std::min(dst.size(), size());
  if (n == 0) return 0;
  std::memcpy(dst.data(), buf_.data() + pos_, n);
  pos_ += n;
  if (pos_ == buf_.size()) Clear();
  return n;
}

}  // namespace platform::http::detail
