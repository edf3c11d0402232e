// The process's limit of open descriptors, which bounds how many connections the gateway holds.
#pragma once

namespace hemlat::app {

// Raises the soft limit of open descriptors (RLIMIT_NOFILE) to the hard limit. Many services
// start with a soft limit of 1024 under a far higher hard one; each connection holds a
// descriptor, so the soft limit would otherwise stop the gateway from accepting (and answering
// health checks) long before its admission bound is reached. Never fails: when the limit cannot
// be read or raised (a hard limit above what the system grants a process), it stays as it was
// and the gateway serves within it, its listener reporting each accept that runs out. Changes the
// whole process; called once when serve starts.
void raise_descriptor_limit() noexcept;

}  // namespace hemlat::app
