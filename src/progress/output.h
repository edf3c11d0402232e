// Where progress reports are written: standard error, unless a test points them elsewhere.
#pragma once

#include <string_view>

namespace hemlat::progress {

// The file descriptor reports are written to and tested for a terminal (2 by default).
int output_fd();

// Points reports at `fd` (a pipe or a pseudo-terminal) for tests; `fd` stays the caller's.
void set_output_fd(int fd);

// Whether the output descriptor is a terminal.
bool output_is_terminal();

// Writes all of `text` to the output descriptor, retrying interrupted and partial writes.
// Errors are ignored: a report that cannot be shown never fails the operation it reports on.
void write_output(std::string_view text);

}  // namespace hemlat::progress
