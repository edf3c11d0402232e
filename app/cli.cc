/*
 * Parses the command line of the hemlat executable into one of four commands and runs it.
 * main_entry ignores SIGPIPE, collects the arguments after the program name and starts the runtime
 * before run_cli does any work. run_cli parses with parse_command_line, applies --cache-dir as the
 * hub cache override, and dispatches to run_serve, run_ask or the models listing. Help is the
 * exception: it prints kHelpLines and ends the process without returning. Any error comes back as
 * a ChainError, whose report main_entry writes to standard error before returning 1.
 */
#include "cli.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "commands.h"
#include "core/utf8.h"
#include "runtime.h"
#include "standard_output.h"
#include "hub/cache.h"

namespace hemlat::app {
namespace {

// Ten lines, written one by one by print_help, each with a line end added.
constexpr const char* kHelpLines[] = {
    "hemlat serve --host <ip> --port <port> [--cache-dir <dir>] [--load <models>]     run the HTTP gateway",
    "hemlat ask [--model <id>] [--provider <p>] [--env-key <name>] [--cache-dir <dir>]      ask the wire JSON piped on stdin",
    "hemlat models                                                                    list provider x model pairs",
    "  --load <models>: comma list (pell, dorra, nubo) loaded before serving; POST /v1/preload {{models: [...]}} at runtime",
    "  --cache-dir <dir> also as env HEMLAT_CACHE_DIR; then HF_HOME; then ~/.cache/huggingface/hub",
    "  GET /healthz reports per-model readiness under \"models\" (ready/loading/not_loaded)",
    "  model aliases: pell, dorra, jev, jev-latest, kev, clef, clef-flash, luna-decisions, decider, d1, tev1     providers: local, openrouter, cloudflare",
    "  any full OpenRouter id works too: --provider openrouter --model <vendor>/<id>",
    "  cloudflare needs CLOUDFLARE_ACCOUNT_ID + CLOUDFLARE_AUTH_TOKEN (or CLOUDFLARE_API_KEY); models: clef, clef-flash (--provider cloudflare --model clef)",
    "  --env-key <name>: read the provider API key/token from <name> instead of the default",
};

bool is_help(const std::string& a) { return a == "--help" || a == "-h"; }

// Splits a --load value at commas, trims each piece (Unicode white space) and keeps the non-empty.
void append_load_list(std::string_view value, std::vector<std::string>& out) {
  std::size_t start = 0;
  // The loop runs while start is at most the size, so the piece after the last comma is also read;
  // for "pell, ,dorra," the pieces are "pell", " ", "dorra" and "", and only pell and dorra are
  // kept.
  while (start <= value.size()) {
    std::size_t comma = value.find(',', start);
    if (comma == std::string_view::npos) comma = value.size();
    std::string_view piece = trim_unicode_whitespace(value.substr(start, comma - start));
    if (!piece.empty()) out.emplace_back(piece);
    start = comma + 1;
  }
}

}  // namespace

std::expected<std::uint16_t, std::string> parse_port(std::string_view text) {
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  std::string_view digits = text;
  // One leading "+" is skipped; a lone "+" or a "-" fails as an invalid digit, while leading zeros
  // pass, so "0080" gives 80 and "0" gives 0.
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::unexpected("invalid digit found in string");
  std::uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so the value stays below 655360 and the 32-bit sum cannot
    // overflow; "65536" fails at its fifth digit.
    if (value > 65535) return std::unexpected("number too large to fit in target type");
  }
  return static_cast<std::uint16_t>(value);
}

Chained<Command> parse_command_line(const std::vector<std::string>& args) {
  if (args.empty()) return std::unexpected(ChainError("usage: hemlat serve | ask | models (see --help)"));
  const std::string& cmd = args[0];
  // Fetches the value after option i, or fails with "<option> requires a value".
  auto value_of = [&](std::size_t& i) -> Chained<std::string> {
    if (i + 1 >= args.size()) return std::unexpected(ChainError(args[i] + " requires a value"));
    return args[++i];
  };
  auto unknown = [](const std::string& a) { return std::unexpected(ChainError("unknown argument: " + a + " (see --help)")); };

  if (cmd == "serve") {
    ServeCommand c;
    // A repeated option replaces the earlier value, except --load, whose lists add up.
    for (std::size_t i = 1; i < args.size(); ++i) {
      const std::string& a = args[i];
      if (a == "--host") {
        auto v = value_of(i);
        if (!v) return std::unexpected(v.error());
        c.host = std::move(*v);
      } else if (a == "--port") {
        auto v = value_of(i);
        if (!v) return std::unexpected(v.error());
        auto port = parse_port(*v);
        if (!port) return std::unexpected(ChainError("invalid --port", {port.error()}));
        c.port = *port;
      } else if (a == "--cache-dir") {
        auto v = value_of(i);
        if (!v) return std::unexpected(v.error());
        c.cache_dir = std::move(*v);
      } else if (a == "--load") {
        auto v = value_of(i);
        if (!v) return std::unexpected(v.error());
        append_load_list(*v, c.load);
      } else if (is_help(a)) {
        // Help ends the walk where it stands: "serve --port x --help" fails on the port first,
        // while "serve --help --port x" gives help.
        return HelpCommand{};
      } else {
        return unknown(a);
      }
    }
    return c;
  }
  if (cmd == "ask") {
    AskCommand c;
    for (std::size_t i = 1; i < args.size(); ++i) {
      const std::string& a = args[i];
      std::optional<std::string>* slot = nullptr;
      if (a == "--model") {
        slot = &c.model;
      } else if (a == "--provider") {
        slot = &c.provider;
      } else if (a == "--env-key") {
        slot = &c.env_key;
      } else if (a == "--cache-dir") {
        slot = &c.cache_dir;
      } else if (is_help(a)) {
        return HelpCommand{};
      } else {
        return unknown(a);
      }
      // The value is fetched after the option is known, and any next argument counts, so "ask
      // --model --help" sets the model to "--help".
      auto v = value_of(i);
      if (!v) return std::unexpected(v.error());
      *slot = std::move(*v);
    }
    return c;
  }
  // Arguments after "models" are not looked at.
  if (cmd == "models") return ModelsCommand{};
  if (is_help(cmd)) return HelpCommand{};
  return std::unexpected(ChainError("unknown command: " + cmd + " (see --help)"));
}

void print_help() {
  for (const char* line : kHelpLines) {
    std::fputs(line, stdout);
    std::fputc('\n', stdout);
  }
}

Chained<void> run_cli(const std::vector<std::string>& args) {
  auto command = parse_command_line(args);
  if (!command) return std::unexpected(command.error());
  if (std::holds_alternative<HelpCommand>(*command)) {
    print_help();
    std::fflush(stdout);
    // _Exit runs no exit handlers or static destructors, so standard output is flushed by hand
    // first.
    std::_Exit(0);
  }
  if (auto* serve = std::get_if<ServeCommand>(&*command)) {
    // Set before the command body, so every cache lookup it makes sees the override.
    if (serve->cache_dir) hub::set_cache_dir_override(*serve->cache_dir);
    return run_serve(*serve);
  }
  if (auto* ask = std::get_if<AskCommand>(&*command)) {
    if (ask->cache_dir) hub::set_cache_dir_override(*ask->cache_dir);
    return run_ask(*ask);
  }
  // Only ModelsCommand is left here.
  return write_stdout(models_listing());
}

int main_entry(int argc, char** argv) {
  // A reader of standard output that has gone makes writes fail with EPIPE, reported like any
  // other write failure, instead of ending the process without a word.
  std::signal(SIGPIPE, SIG_IGN);
  // With argc 0 the vector is empty; otherwise the program name is left out.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  // The runtime: one I/O context driven by one worker thread per processor. The command line is
  // the main task and runs on this entry thread, so its blocking work (the gateway's accept loop,
  // a model load in `ask`) never takes a worker away from the connections.
  Runtime::instance();
  Chained<void> r = run_cli(args);
  // Flushed only after success, so a failing flush, such as EPIPE from a closed reader, becomes
  // the command's error and exit code 1.
  if (r) r = flush_stdout();
  if (!r) {
    std::string report = r.error().report();
    std::fwrite(report.data(), 1, report.size(), stderr);
    return 1;
  }
  return 0;
}

}  // namespace hemlat::app
