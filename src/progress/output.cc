#include "progress/output.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace hemlat::progress {
namespace {
std::atomic<int> g_fd{STDERR_FILENO};
}  // namespace

int output_fd() { return g_fd.load(std::memory_order_relaxed); }

void set_output_fd(int fd) { g_fd.store(fd, std::memory_order_relaxed); }

bool output_is_terminal() { return ::isatty(output_fd()) == 1; }

void write_output(std::string_view text) {
  const int fd = output_fd();
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (n == 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace hemlat::progress
