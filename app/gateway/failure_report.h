// How the gateway tells of failures that end a connection: the text of an exception, and the
// "connection error: {}" line on standard error.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace hemlat::app {

// The text of a caught exception: "out of memory" for std::bad_alloc, what() for any other
// standard exception, "unknown error" otherwise. Only copying what() can throw.
std::string describe_exception(std::exception_ptr failure);

// Writes "connection error: {text}\n" to standard error in one write, so that lines of
// concurrent connections do not interleave.
void report_connection_error(std::string_view text);

// report_connection_error with the text of `failure`; when memory is too short to build the
// line, "connection error: out of memory" is written as it is.
void report_connection_failure(std::exception_ptr failure) noexcept;

}  // namespace hemlat::app
