#include "progress/output.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace hemlat::progress {
namespace {
std::atomic<int> g_fd{STDERR_FILENO};

// A write to a pipe whose reader has gone raises SIGPIPE, whose default action ends the process:
// a download would die with its partial file on disk because nobody reads its progress. While
// alive, this keeps SIGPIPE blocked on the calling thread; `swallow` takes back a signal that a
// failed write raised, so it is never delivered once the old mask is restored.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    was_pending_ = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    blocked_ = pthread_sigmask(SIG_BLOCK, &pipe_, &old_) == 0;
  }
  ~SigpipeBlock() {
    if (blocked_) pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

  // Called after a write failed with EPIPE. A SIGPIPE that was pending before is left alone.
  void swallow() {
    if (!blocked_ || was_pending_) return;
    const timespec no_wait{};
    while (sigtimedwait(&pipe_, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }

 private:
  sigset_t pipe_{};
  sigset_t old_{};
  bool was_pending_ = false;
  bool blocked_ = false;
};

}  // namespace

int output_fd() { return g_fd.load(std::memory_order_relaxed); }

void set_output_fd(int fd) { g_fd.store(fd, std::memory_order_relaxed); }

bool output_is_terminal() { return ::isatty(output_fd()) == 1; }

void write_output(std::string_view text) {
  const int fd = output_fd();
  SigpipeBlock no_sigpipe;
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EPIPE) no_sigpipe.swallow();
      return;
    }
    if (n == 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace hemlat::progress
