/*
 * Caps how many bytes a request body yields, and supplies one shared body that is empty from the
 * start. maxBytesBody counts remaining_ down on each read from inner; once inner delivers more
 * than the limit, failed_ latches so every later read fails.
 */
#include "platform/http/limit.hpp"

#include "platform/base/io.hpp"

namespace platform::http {

namespace {

class maxBytesBody final : public Body {
 public:
  maxBytesBody(std::shared_ptr<Body> inner, int64_t limit)
      : inner_(std::move(inner)), remaining_(limit < 0 ? 0 : static_cast<uint64_t>(limit)) {}

  Task<Result<size_t>> Read(std::span<char> buf) override {
    if (failed_) co_return Fail(ErrBodyTooLarge());
    if (buf.empty()) co_return size_t{0};
    // One byte more than what is left tells "ends at the limit" from "goes on".
    if (remaining_ < buf.size()) buf = buf.first(static_cast<size_t>(remaining_) + 1);
    auto n = co_await inner_->Read(buf);
    if (!n) co_return n;
    if (*n <= remaining_) {
      remaining_ -= *n;
      co_return n;
    }
    // The read that crosses the limit keeps the bytes that fit; with none left it fails at once.
    size_t fits = static_cast<size_t>(remaining_);
    remaining_ = 0;
    failed_ = true;
    if (fits == 0) co_return Fail(ErrBodyTooLarge());
    co_return fits;
  }

 private:
  std::shared_ptr<Body> inner_;
  uint64_t remaining_;
  bool failed_ = false;
};

class emptyBody final : public Body {
 public:
  Task<Result<size_t>> Read(std::span<char>) override { co_return Fail(EndOfStream()); }
};

}  // namespace

std::shared_ptr<Body> MaxBytesBody(std::shared_ptr<Body> inner, int64_t limit) {
  // A null inner reads as an empty body.
  if (!inner) inner = EmptyBody();
  return std::make_shared<maxBytesBody>(std::move(inner), limit);
}

std::shared_ptr<Body> EmptyBody() {
  static const std::shared_ptr<Body> body = std::make_shared<emptyBody>();
  return body;
}

}  // namespace platform::http
