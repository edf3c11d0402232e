/*
 * Starts a child process with pipes on its standard streams, drives them from the parent with poll
 * until every one is closed, then reaps the child for its exit code. ChildProgram gathers the
 * path, the arguments and the merged environment into owned strings and char* arrays before the
 * fork. Between fork and exec the child therefore only calls signal, dup2, execve and _exit.
 * run_process feeds standard input without blocking and collects output and error. It picks what
 * the child's descriptor 1 is for each StdoutSink. run_hemlat is the same call with HEMLAT_BINARY
 * as the program.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace hemlat::testing {

ChildProgram::ChildProgram(const std::string& program, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env)
    : program_(program) {
  // A sorted map, so the child's environment comes out in name order. Entries without '=' are
  // dropped, and emplace keeps the first of duplicate names.
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::size_t eq = entry.find('=');
    if (eq != std::string_view::npos) merged.emplace(entry.substr(0, eq), entry.substr(eq + 1));
  }
  // Applied after the copy so that test values override inherited ones.
  for (const auto& [k, v] : env) {
    if (v == kUnset)
      merged.erase(k);
    else
      merged[k] = v;
  }
  strings_.reserve(1 + args.size() + merged.size());
  strings_.push_back(program);
  strings_.insert(strings_.end(), args.begin(), args.end());
  for (const auto& [k, v] : merged) strings_.push_back(k + "=" + v);
  // The program and the arguments, strings_[0] through strings_[args.size()]; with 2 arguments
  // that is indexes 0 to 2. Pointers are taken only once strings_ is complete, because growing it
  // would move the strings.
  for (std::size_t i = 0; i <= args.size(); ++i) argv_.push_back(strings_[i].data());
  argv_.push_back(nullptr);
  for (std::size_t i = args.size() + 1; i < strings_.size(); ++i) envp_.push_back(strings_[i].data());
  envp_.push_back(nullptr);
}

// execve returns only on failure, and _exit then skips the parent's atexit handlers and stdio
// buffers.
void ChildProgram::exec() const {
  ::execve(program_.c_str(), argv_.data(), envp_.data());
  ::_exit(127);
}

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const std::string& stdin_text, const std::map<std::string, std::string>& env,
                          StdoutSink sink) {
  // O_CLOEXEC closes the child's copies of unused pipe ends at exec, so the parent sees
  // end-of-file once the child exits. If any pipe fails, the result keeps exit code -1.
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0)
    return {};
  int out_target = out_pipe[1];
  if (sink == StdoutSink::DevFull) {
    out_target = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    if (out_target < 0) return {};
  } else if (sink == StdoutSink::ClosedPipe) {
    // Nobody will ever read: the reading end is gone before the child starts.
    ::close(out_pipe[0]);
    out_pipe[0] = -1;
  }
  const ChildProgram child(program, args, env);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGPIPE, SIG_DFL);
    ::dup2(in_pipe[0], 0);
    ::dup2(out_target, 1);
    ::dup2(err_pipe[1], 2);
    child.exec();
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  // Only in DevFull mode is out_target a separate descriptor from the pipe.
  if (out_target != out_pipe[1]) ::close(out_target);
  ::close(err_pipe[1]);
  // Writing to a child that has already closed its input then fails with EPIPE instead of killing
  // the test process.
  std::signal(SIGPIPE, SIG_IGN);
  ProcessResult result;
  std::size_t written = 0;
  int in_fd = in_pipe[1];
  // With no input the child sees end-of-file at once. Otherwise non-blocking writes let the loop
  // keep draining output while the child is busy, so neither side waits on a full pipe.
  if (stdin_text.empty()) {
    ::close(in_fd);
    in_fd = -1;
  } else {
    ::fcntl(in_fd, F_SETFL, O_NONBLOCK);
  }
  // No sink except Captured has a reading end for the parent to watch.
  int out_fd = sink == StdoutSink::Captured ? out_pipe[0] : -1, err_fd = err_pipe[0];
  if (sink == StdoutSink::DevFull) ::close(out_pipe[0]);
  char buf[65536];
  while (out_fd >= 0 || err_fd >= 0 || in_fd >= 0) {
    pollfd fds[3];
    int n = 0;
    if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
    if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
    // Waits with no time limit; an interrupted poll is retried.
    if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == in_fd) {
        ssize_t w = ::write(in_fd, stdin_text.data() + written, stdin_text.size() - written);
        if (w > 0) written += static_cast<std::size_t>(w);
        // On an error, or once all the input is sent, the pipe is closed so the child sees
        // end-of-file.
        if (w < 0 || written == stdin_text.size()) {
          ::close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      // End-of-file or a read error retires that stream; the loop ends when all three are retired.
      if (r <= 0) {
        ::close(fds[i].fd);
        (fds[i].fd == out_fd ? out_fd : err_fd) = -1;
      } else {
        (fds[i].fd == out_fd ? result.out : result.err).append(buf, static_cast<std::size_t>(r));
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal, such as SIGPIPE in ClosedPipe mode, leaves exit_code at -1.
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

ProcessResult run_hemlat(const std::vector<std::string>& args, const std::string& stdin_text,
                         const std::map<std::string, std::string>& env, StdoutSink sink) {
  return run_process(HEMLAT_BINARY, args, stdin_text, env, sink);
}

}  // namespace hemlat::testing
