// The serve body is not built yet: its option loop is complete, and running it ends with a
// clear error.
#include "commands.h"

namespace hemlat::app {

Chained<void> run_serve(const ServeCommand&) {
  return std::unexpected(ChainError("the serve command is not available in this build yet"));
}

}  // namespace hemlat::app
