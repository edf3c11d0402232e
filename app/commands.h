// The bodies of the three commands.
#pragma once

#include <string>

#include "cli.h"

namespace hemlat::app {

// `hemlat serve`: raises the soft limit of open descriptors to the hard limit first; returns only
// on a start-up failure.
Chained<void> run_serve(const ServeCommand& command);

// `hemlat ask`: one decision request from standard input, the response line on standard output.
Chained<void> run_ask(const AskCommand& command);

// `hemlat models`: the table of provider and model pairs with their aliases, then two hint lines.
std::string models_listing();

}  // namespace hemlat::app
