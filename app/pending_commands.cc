// The serve and ask bodies are not built yet: their option loops are complete, and running them
// ends with a clear error.
#include "commands.h"

namespace hemlat::app {

Chained<void> run_serve(const ServeCommand&) {
  return std::unexpected(ChainError("the serve command is not available in this build yet"));
}

Chained<void> run_ask(const AskCommand&) {
  return std::unexpected(ChainError("the ask command is not available in this build yet"));
}

}  // namespace hemlat::app
