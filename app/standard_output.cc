#include "standard_output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace hemlat::app {
namespace {

ChainError write_failure(int error) {
  return ChainError(std::string("cannot write to standard output: ") + std::strerror(error));
}

}  // namespace

Chained<void> write_stdout(std::string_view text) {
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) return std::unexpected(write_failure(errno));
  return flush_stdout();
}

Chained<void> flush_stdout() {
  errno = 0;
  // A failure of an earlier buffered write leaves the error indicator set.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) return std::unexpected(write_failure(errno != 0 ? errno : EIO));
  return {};
}

}  // namespace hemlat::app
