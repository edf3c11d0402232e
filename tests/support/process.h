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

inline constexpr const char* kUnset = "\x01unset";

// A program with its arguments and environment, made ready to be executed in a child process.
// Everything is built before the fork: the test process has other threads (a fake server, say),
// one of which may hold the allocator's or the environment's lock at the moment of the fork, so
// the child must call nothing but async-signal-safe functions before exec.
class ChildProgram {
 public:
  // `env` entries are set on top of the calling process's environment; an entry whose value is
  // kUnset removes the variable.
  ChildProgram(const std::string& program, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env);
  // Replaces the calling (child) process with the program; on failure ends it with code 127.
  // Async-signal-safe.
  [[noreturn]] void exec() const;

 private:
  std::string program_;
  std::vector<std::string> strings_;  // the arguments, then "NAME=value" entries
  std::vector<char*> argv_;
  std::vector<char*> envp_;
};

// `env` entries are set (value) in the child on top of the parent's environment; an entry whose
// value is "\x01unset" removes the variable. The child starts with SIGPIPE at its default action,
// as a shell starts a command.
ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const std::string& stdin_text = "", const std::map<std::string, std::string>& env = {},
                          StdoutSink sink = StdoutSink::Captured);

// The hemlat binary built with the tests.
ProcessResult run_hemlat(const std::vector<std::string>& args, const std::string& stdin_text = "",
                         const std::map<std::string, std::string>& env = {}, StdoutSink sink = StdoutSink::Captured);

}  // namespace hemlat::testing
