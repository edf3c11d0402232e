// Runs the hemlat binary and checks the exact bytes of the command line's output and errors.
#include <gtest/gtest.h>

#include "support/process.h"

namespace hemlat {
namespace {

using testing::run_hemlat;

// The help text is expected byte for byte on stdout for --help or -h after any command; the
// doubled braces in the preload line are literal characters in the output.
constexpr const char* kHelp =
    "hemlat serve --host <ip> --port <port> [--cache-dir <dir>] [--load <models>]     run the HTTP gateway\n"
    "hemlat ask [--model <id>] [--provider <p>] [--env-key <name>] [--cache-dir <dir>]      ask the wire JSON piped on stdin\n"
    "hemlat models                                                                    list provider x model pairs\n"
    "  --load <models>: comma list (pell, dorra, nubo) loaded before serving; POST /v1/preload {{models: [...]}} at runtime\n"
    "  --cache-dir <dir> also as env HEMLAT_CACHE_DIR; then HF_HOME; then ~/.cache/huggingface/hub\n"
    "  GET /healthz reports per-model readiness under \"models\" (ready/loading/not_loaded)\n"
    "  model aliases: pell, dorra, jev, jev-latest, kev, clef, clef-flash, luna-decisions, decider, d1, tev1     providers: local, openrouter, cloudflare\n"
    "  any full OpenRouter id works too: --provider openrouter --model <vendor>/<id>\n"
    "  cloudflare needs CLOUDFLARE_ACCOUNT_ID + CLOUDFLARE_AUTH_TOKEN (or CLOUDFLARE_API_KEY); models: clef, clef-flash (--provider cloudflare --model clef)\n"
    "  --env-key <name>: read the provider API key/token from <name> instead of the default\n";

// Columns are padded to fixed widths except where an id is longer, and the two entries without an
// alias end in a trailing space.
constexpr const char* kListing =
    "provider    model id          aliases\n"
    "  local       pell-1.0.0         (pell)\n"
    "  local       dorra-1.0.0        (dorra)\n"
    "  local       nubo-qwen3.5-0.8b  (nubo)\n"
    "  openrouter  mirrun/jev-1.13    (jev)\n"
    "  openrouter  quorvane/kev-4b    (kev)\n"
    "  openrouter  cloudflare/clef    (clef)\n"
    "  openrouter  cloudflare/clef-flash (clef-flash)\n"
    "  openrouter  openai/gpt-6-luna-decisions (luna-decisions)\n"
    "  openrouter  perplexity/pplx-decider-v1-27b (decider)\n"
    "  openrouter  liquid/d1          (d1)\n"
    "  openrouter  togethercomputer/tev1-4b-experimental (tev1)\n"
    "  cloudflare  @cf/cloudflare/clef \n"
    "  cloudflare  @cf/cloudflare/clef-flash \n"
    "any other id works with: --provider openrouter --model <vendor>/<id>\n"
    "resolve with: --provider <name> --model <id-or-alias>\n";

// One run: the arguments after the binary name, and the exact exit code, stdout bytes and stderr
// bytes expected.
struct CliCase {
  std::vector<std::string> args;
  int exit_code;
  std::string out;
  std::string err;
};

// Every failure is a single "Error:" line on stderr with nothing on stdout.
std::string error_line(const std::string& m) { return "Error: " + m + "\n"; }
// A bad port adds a blank line and an indented "Caused by:" section that carries the number
// parser's message.
std::string port_error(const std::string& cause) { return "Error: invalid --port\n\nCaused by:\n    " + cause + "\n"; }

TEST(CommandLine, ExactOutputs) {
  // Help wins only if it is reached before an unknown argument; an unknown argument seen first
  // fails. The models command ignores every argument, even --help. A flag that takes a value
  // consumes the next token even when that token looks like a flag, so after --host --port the
  // 9000 is unexpected. Options belong to their command, so ask rejects --port. Ports above 65535,
  // signs, letters and empty text each fail with their own cause.
  const CliCase cases[] = {
      {{}, 1, "", error_line("usage: hemlat serve | ask | models (see --help)")},
      {{"--help"}, 0, kHelp, ""},
      {{"-h"}, 0, kHelp, ""},
      {{"serve", "-h"}, 0, kHelp, ""},
      {{"ask", "--model", "x", "--help"}, 0, kHelp, ""},
      {{"models"}, 0, kListing, ""},
      {{"models", "--help"}, 0, kListing, ""},
      {{"models", "--bogus", "x"}, 0, kListing, ""},
      {{"Serve"}, 1, "", error_line("unknown command: Serve (see --help)")},
      {{"serve", "--port"}, 1, "", error_line("--port requires a value")},
      {{"serve", "--host"}, 1, "", error_line("--host requires a value")},
      {{"serve", "--cache-dir"}, 1, "", error_line("--cache-dir requires a value")},
      {{"serve", "--load"}, 1, "", error_line("--load requires a value")},
      {{"ask", "--model"}, 1, "", error_line("--model requires a value")},
      {{"ask", "--provider"}, 1, "", error_line("--provider requires a value")},
      {{"ask", "--env-key"}, 1, "", error_line("--env-key requires a value")},
      {{"ask", "--cache-dir"}, 1, "", error_line("--cache-dir requires a value")},
      {{"serve", "--host", "--port", "9000"}, 1, "", error_line("unknown argument: 9000 (see --help)")},
      {{"serve", "--bogus", "--help"}, 1, "", error_line("unknown argument: --bogus (see --help)")},
      {{"serve", "--help", "--bogus"}, 0, kHelp, ""},
      {{"ask", "--cache-dir", "/x", "--bogus"}, 1, "", error_line("unknown argument: --bogus (see --help)")},
      {{"ask", "--port", "1"}, 1, "", error_line("unknown argument: --port (see --help)")},
      {{"serve", "--port", "70000"}, 1, "", port_error("number too large to fit in target type")},
      {{"serve", "--port", "65536"}, 1, "", port_error("number too large to fit in target type")},
      {{"serve", "--port", "-1"}, 1, "", port_error("invalid digit found in string")},
      {{"serve", "--port", "8o80"}, 1, "", port_error("invalid digit found in string")},
      {{"serve", "--port", "+"}, 1, "", port_error("invalid digit found in string")},
      {{"serve", "--port", ""}, 1, "", port_error("cannot parse integer from empty string")},
  };
  for (const auto& c : cases) {
    std::string joined;
    // Brackets around each argument make empty arguments and arguments with spaces visible in the
    // failure trace.
    for (const auto& a : c.args) joined += "[" + a + "]";
    SCOPED_TRACE(joined);
    auto r = run_hemlat(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

}  // namespace
}  // namespace hemlat
