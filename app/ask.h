// `hemlat ask`: one decision request from standard input, answered without the gateway.
#pragma once

#include <cstdio>
#include <expected>
#include <optional>
#include <string>

#include "cli.h"

namespace hemlat::app {

// Reads `in` line by line to its end. A read failure or a line that is not valid UTF-8 also ends
// the input; that line is dropped and what came before is returned.
std::string read_request_text(std::FILE* in);

// Answers the request `input` (JSON text) as the ask command does and returns the response as
// compact JSON without a line end, or the one message the command fails with. A local model is
// loaded for this call and released before it returns.
std::expected<std::string, std::string> ask_request(std::string_view input, const AskCommand& command);

}  // namespace hemlat::app
