// Runs a program to completion with given arguments, standard input and extra environment,
// capturing its standard output, standard error and exit code.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace hemlat::testing {

struct ProcessResult {
  int exit_code = -1;  // -1 when the process did not exit normally
  std::string out;
  std::string err;
};

// Where the child's standard output goes: a pipe read into ProcessResult::out, /dev/full (every
// write fails with ENOSPC), or a pipe whose reading end is already closed (EPIPE, or SIGPIPE).
enum class StdoutSink { Captured, DevFull, ClosedPipe };

// `env` entries are set (value) in the child on top of the parent's environment; an entry whose
// value is "\x01unset" removes the variable. The child starts with SIGPIPE at its default action,
// as a shell starts a command.
ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const std::string& stdin_text = "", const std::map<std::string, std::string>& env = {},
                          StdoutSink sink = StdoutSink::Captured);

// The hemlat binary built with the tests.
ProcessResult run_hemlat(const std::vector<std::string>& args, const std::string& stdin_text = "",
                         const std::map<std::string, std::string>& env = {}, StdoutSink sink = StdoutSink::Captured);

inline constexpr const char* kUnset = "\x01unset";

}  // namespace hemlat::testing
