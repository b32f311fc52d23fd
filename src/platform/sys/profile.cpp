#include "platform/sys/profile.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>

#include <gperftools/profiler.h>
#ifndef VORNAX_NO_TCMALLOC
#include <gperftools/heap-profiler.h>
#endif

namespace platform {

Error StartCPUProfile(const std::string& path) {
  if (ProfilerStart(path.c_str()) == 0) return Error("could not start CPU profile into " + path);
  return {};
}

void StopCPUProfile() { ProfilerStop(); }

void ReserveHeap(size_t bytes) {
#ifndef VORNAX_NO_TCMALLOC
  // Volatile, or the compiler drops a malloc that is freed unused.
  static void* volatile reserved;
  reserved = std::malloc(bytes);
  std::free(reserved);
  reserved = nullptr;
#else
  (void)bytes;
#endif
}

#ifndef VORNAX_NO_TCMALLOC
namespace {
// The heap profiler also dumps on its own as allocation grows; those dumps go
// to a private directory that is removed once the profile is written.
std::string& dumpDir() {
  static std::string dir;
  return dir;
}
}  // namespace

void PrepareHeapProfile(char** argv) {
  static constexpr const char* kStackWalk = "TCMALLOC_STACKTRACE_METHOD";
  // Chosen already: by whoever started the program, or by the program itself
  // before it ran itself again.
  if (std::getenv(kStackWalk) != nullptr) return;
  if (::setenv(kStackWalk, "libgcc", 1) != 0) return;
  std::fflush(nullptr);
  ::execv("/proc/self/exe", argv);
  ::unsetenv(kStackWalk);  // the exec failed: go on with the slow walk
}

Error StartHeapProfile() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vornax-heap-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return Error(std::error_code(errno, std::system_category()));
  dumpDir() = tmpl;
  HeapProfilerStart((tmpl + "/heap").c_str());
  return {};
}

Error WriteHeapProfile(int fd) {
  if (!IsHeapProfilerRunning()) return Error("heap profiling was not started");
  char* profile = GetHeapProfile();
  if (profile == nullptr) return Error("no heap profile available");
  std::string text(profile);
  std::free(profile);
  HeapProfilerStop();
  std::error_code ignored;
  std::filesystem::remove_all(dumpDir(), ignored);
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(std::error_code(errno, std::system_category()));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}
#else
void PrepareHeapProfile(char**) {}
Error StartHeapProfile() { return {}; }
Error WriteHeapProfile(int) { return Error("heap profiles are not available in this build"); }
#endif

}  // namespace platform
