// Captures what the progress output writes, through a pipe or a pseudo-terminal, and replays
// terminal output on a small screen model to see what a user is left looking at.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "progress/output.h"

namespace hemlat::testing {

// Points the progress output at a fresh pipe or pseudo-terminal for the life of the object and
// restores standard error afterwards.
class ProgressCapture {
 public:
  enum class Kind { pipe, terminal };
  explicit ProgressCapture(Kind kind);
  ~ProgressCapture();
  ProgressCapture(const ProgressCapture&) = delete;
  ProgressCapture& operator=(const ProgressCapture&) = delete;

  // Everything written so far that has not been read yet (a terminal's line discipline turns
  // "\n" into "\r\n").
  std::string take();

 private:
  bool terminal_ = false;
  int read_fd_ = -1;
  int write_fd_ = -1;
};

// `text` with each duration after " in " (as in "loaded x in 0s") replaced by "Ns", so that
// expectations do not depend on how fast a loaded machine runs the test.
std::string mask_durations(const std::string& text);

// The lines left on a screen after replaying `output`: carriage return, line feed, erase to end
// of line (ESC [ K) and colour codes (ESC [ ... m) are understood; trailing blank lines dropped.
std::vector<std::string> screen_after(const std::string& output);

inline ProgressCapture::ProgressCapture(Kind kind) {
  int fds[2] = {-1, -1};
  if (kind == Kind::pipe) {
    if (::pipe(fds) != 0) std::abort();
  } else {
    if (::openpty(&fds[0], &fds[1], nullptr, nullptr, nullptr) != 0) std::abort();
  }
  terminal_ = kind == Kind::terminal;
  read_fd_ = fds[0];
  write_fd_ = fds[1];
  ::fcntl(read_fd_, F_SETFL, ::fcntl(read_fd_, F_GETFL) | O_NONBLOCK);
  progress::set_output_fd(write_fd_);
}

inline ProgressCapture::~ProgressCapture() {
  progress::set_output_fd(STDERR_FILENO);
  ::close(write_fd_);
  ::close(read_fd_);
}

inline std::string ProgressCapture::take() {
  std::string out;
  char buf[4096];
  // A pseudo-terminal hands data over asynchronously: wait briefly for more until it stays quiet.
  // A live spinner never stays quiet, so the wait is also bounded as a whole.
  pollfd pfd{read_fd_, POLLIN, 0};
  const int quiet_ms = terminal_ ? 100 : 0;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  while (std::chrono::steady_clock::now() < give_up && ::poll(&pfd, 1, quiet_ms) > 0) {
    const ssize_t n = ::read(read_fd_, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

inline std::string mask_durations(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t at = text.find(" in ", i);
    if (at == std::string::npos) break;
    std::size_t end = at + 4;
    while (end < text.size() && ((text[end] >= '0' && text[end] <= '9') || text[end] == 'm')) ++end;
    out.append(text, i, at + 4 - i);
    if (end > at + 4 && end < text.size() && text[end] == 's') {
      out.push_back('N');
      i = end;
    } else {
      i = at + 4;
    }
  }
  out.append(text, i, std::string::npos);
  return out;
}

inline std::vector<std::string> screen_after(const std::string& output) {
  std::vector<std::vector<std::string>> rows(1);  // cells of one character each
  std::size_t row = 0, col = 0;
  for (std::size_t i = 0; i < output.size();) {
    const char c = output[i];
    if (c == '\r') {
      col = 0;
      ++i;
    } else if (c == '\n') {
      ++row;
      if (rows.size() <= row) rows.resize(row + 1);
      ++i;
    } else if (c == '\x1b' && i + 1 < output.size() && output[i + 1] == '[') {
      std::size_t end = i + 2;
      while (end < output.size() && !(output[end] >= '@' && output[end] <= '~')) ++end;
      if (end < output.size() && output[end] == 'K' && rows[row].size() > col) {
        rows[row].resize(col);
      }
      i = end + 1;
    } else {
      std::size_t len = 1;
      while (i + len < output.size() && (static_cast<unsigned char>(output[i + len]) & 0xC0) == 0x80) ++len;
      if (rows[row].size() <= col) rows[row].resize(col + 1);
      rows[row][col++] = output.substr(i, len);
      i += len;
    }
  }
  std::vector<std::string> lines;
  for (const auto& cells : rows) {
    std::string line;
    for (const auto& cell : cells) line += cell.empty() ? " " : cell;
    lines.push_back(line);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

}  // namespace hemlat::testing
