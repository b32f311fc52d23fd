/*
 * Implements the writers over POSIX descriptors: standard output and error are function-local
 * statics that never close, while CreateFile returns writers that own their descriptor and close
 * it on destruction.
 */
#include "platform/base/io.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace platform {

const Error& EndOfStream() {
  static const Error e("EOF");
  return e;
}

FdWriter::~FdWriter() {
  if (owned_ && fd_ >= 0) ::close(fd_);
}

Result<size_t> FdWriter::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  size_t done = 0;
  // Short writes are looped until every byte is out, EINTR retries the same write, and any other
  // error fails with errno.
  while (done < data.size()) {
    ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error(std::error_code(errno, std::system_category())));
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

Writer& Stdout() {
  static FdWriter w(1);
  return w;
}

Writer& Stderr() {
  static FdWriter w(2);
  return w;
}

Result<std::unique_ptr<FdWriter>> CreateFile(const std::string& path) {
  // O_CLOEXEC keeps the descriptor out of child processes.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    return Fail(Error(std::error_code(errno, std::system_category()),
                      "open " + path + ": " + std::error_code(errno, std::system_category()).message()));
  }
  return std::make_unique<FdWriter>(fd, true);
}

}  // namespace platform
