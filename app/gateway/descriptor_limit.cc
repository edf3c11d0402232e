#include "descriptor_limit.h"

#include <sys/resource.h>

namespace hemlat::app {

void raise_descriptor_limit() noexcept {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  // A failure leaves the limit as it was, which the gateway can still serve within.
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace hemlat::app
