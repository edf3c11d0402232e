// The program entry and the command line of the hemlat executable.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/chain_error.h"

namespace hemlat::app {

struct ServeCommand {
  std::string host = "127.0.0.1";
  std::uint16_t port = 8000;
  std::optional<std::string> cache_dir;
  std::vector<std::string> load;
};

struct AskCommand {
  std::optional<std::string> model;
  std::optional<std::string> provider;
  std::optional<std::string> env_key;
  std::optional<std::string> cache_dir;
};

struct ModelsCommand {};
struct HelpCommand {};

using Command = std::variant<ServeCommand, AskCommand, ModelsCommand, HelpCommand>;

// Parses the arguments after the program name. Fails with the command line's fixed messages
// ("usage: ...", "unknown command: ...", "--port requires a value", "invalid --port" with the
// integer parser's message as its cause, ...). "--help"/"-h" where they are recognised give
// HelpCommand; the walk stops at the first failure or help.
Chained<Command> parse_command_line(const std::vector<std::string>& args);

// Reads `text` as a port: an optional "+" then decimal digits, at most 65535. The error is the
// integer parser's message ("cannot parse integer from empty string", "invalid digit found in
// string", "number too large to fit in target type").
std::expected<std::uint16_t, std::string> parse_port(std::string_view text);

// Writes the ten help lines to standard output.
void print_help();

// Parses the command line, applies --cache-dir, runs the command's body. Help prints the help,
// flushes standard output and ends the process with exit code 0.
Chained<void> run_cli(const std::vector<std::string>& args);

// Starts the runtime, runs run_cli on it and returns the process exit code (0 after success, 1
// after an error, whose report goes to standard error).
int main_entry(int argc, char** argv);

}  // namespace hemlat::app
