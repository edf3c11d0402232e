// Writing the program's results to standard output, with failures reported.
#pragma once

#include <string_view>

#include "core/chain_error.h"

namespace hemlat::app {

// Writes `text` to standard output and flushes it. Fails with "cannot write to standard output:
// {}" and the system's reason ("No space left on device", "Broken pipe" for a reader that has
// gone; SIGPIPE is ignored by the program so such a write fails instead of ending the process).
Chained<void> write_stdout(std::string_view text);

// Flushes what is left in standard output's buffer; fails as write_stdout does.
Chained<void> flush_stdout();

}  // namespace hemlat::app
