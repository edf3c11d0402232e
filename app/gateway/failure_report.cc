/*
 * Turns an exception that ended a connection into text and writes it to standard error as one
 * "connection error:" line, with a fixed line when memory runs short.
 */
#include "failure_report.h"

#include <cstdio>
#include <new>
#include <stdexcept>

namespace hemlat::app {

std::string describe_exception(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::bad_alloc&) {
    return "out of memory";
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

void report_connection_error(std::string_view text) {
  std::string line = "connection error: ";
  line.append(text);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void report_connection_failure(std::exception_ptr failure) noexcept {
  try {
    report_connection_error(describe_exception(failure));
  } catch (...) {
    // A literal line needs no allocation, so it can still be written.
    std::fputs("connection error: out of memory\n", stderr);
  }
}

}  // namespace hemlat::app
